#!/usr/bin/env python3
# SPDX-License-Identifier: AGPL-3.0-or-later
"""What a drawing holds, read by Python's own XML parser: python3 svg_facts.py FILE prints it as JSON.

An SVG gives its root's attributes, title and description (and the element that the root's
aria-labelledby and aria-describedby name), its texts by class, the grid's heights, each bar's and
point's geometry, and of a path of unit modules (a QR code) the number of paths and the box of its
dark modules. An HTML table gives its caption, head and rows. A file that is no well-formed XML
ends the script with status 1."""
import json
import re
import sys
import xml.etree.ElementTree as ET

SVG = "{http://www.w3.org/2000/svg}"


def plain(tag):
    return tag.split("}")[-1]


def by_id(root, ident):
    for element in root.iter():
        if element.get("id") == ident:
            return "".join(element.itertext())
    return None


def module_box(d):
    # Each run is "Mx yhNv1h-Nz": x, y, and its length in modules.
    runs = [tuple(map(int, run)) for run in re.findall(r"M(\d+) (\d+)h(\d+)v1h-\3z", d)]
    if "".join("M%d %dh%dv1h-%dz" % (x, y, n, n) for x, y, n in runs) != d:
        return {"understood": False}
    return {"understood": True, "left": min(x for x, _, _ in runs), "top": min(y for _, y, _ in runs),
            "right": max(x + n for x, _, n in runs), "bottom": max(y + 1 for _, y, _ in runs)}


def svg_facts(root):
    children = {plain(child.tag): "".join(child.itertext()) for child in root}
    texts = {}
    for text in root.iter(SVG + "text"):
        texts.setdefault(text.get("class", ""), []).append(
            {"text": "".join(text.itertext()), "x": float(text.get("x")), "y": float(text.get("y"))})
    grid = [float(line.get("y1")) for group in root.iter(SVG + "g") if group.get("stroke") == "#d4d4d4"
            for line in group.iter(SVG + "line")]
    axis = [float(line.get("y1")) for line in root.findall(SVG + "line")]
    bars = [{k: float(bar.get(k)) for k in ("x", "y", "width", "height")} | {"fill": bar.get("fill")}
            for bar in root.iter(SVG + "rect") if bar.get("class") == "bar"]
    bar_groups = [group.get("fill") for group in root.iter(SVG + "g") if group.get("class") == "bars"]
    points = [{"cx": float(c.get("cx")), "cy": float(c.get("cy"))} for c in root.iter(SVG + "circle")]
    paths = list(root.iter(SVG + "path"))
    return {
        "tag": root.tag, "attributes": dict(root.attrib), "title": children.get("title"),
        "desc": children.get("desc"),
        "labelled": by_id(root, (root.get("aria-labelledby") or "").strip()),
        "described": by_id(root, (root.get("aria-describedby") or "").strip()),
        "texts": texts, "grid": grid, "baseline": axis, "bars": bars, "barFill": bar_groups,
        "points": points, "paths": len(paths), "lines": [[list(map(float, xy)) for xy in re.findall(r"([-\d.]+) ([-\d.]+)", p.get("d"))]
                  for p in paths if p.get("class") == "line"],
        "modules": module_box(paths[0].get("d")) if len(paths) == 1 and not paths[0].get("class") else None,
    }


def table_facts(root):
    rows = [["".join(cell.itertext()) for cell in row] for row in root.iter("tr")]
    return {"tag": root.tag, "caption": "".join(root.find("caption").itertext()), "head": rows[0],
            "rows": rows[1:], "rowHeaders": [th.get("scope") for th in root.iter("th")]}


try:
    root = ET.parse(sys.argv[1]).getroot()
except ET.ParseError as error:
    print("not well-formed: %s" % error, file=sys.stderr)
    sys.exit(1)

print(json.dumps(svg_facts(root) if root.tag == SVG + "svg" else table_facts(root), ensure_ascii=False))
