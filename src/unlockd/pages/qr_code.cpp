// QR codes from libqrencode, drawn as one SVG path of their dark modules.
// SPDX-License-Identifier: AGPL-3.0-or-later
#include "qr_code.h"
#include "svg_chart.h"

#include <qrencode.h>

#include <cstring>
#include <memory>
#include <stdexcept>

namespace drawing
{
namespace
{
constexpr int quietZone = 4;

// The modules hold the text, which may be a secret: they are cleared before libqrencode frees them.
struct CodeDeleter
{
    void operator() (QRcode* code) const
    {
        explicit_bzero (code->data, (size_t) code->width * (size_t) code->width);
        QRcode_free (code);
    }
};

// Each row's runs of dark modules as rectangles one module high.
std::string darkModules (const QRcode& code)
{
    std::string path;
    auto size = code.width;

    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size;)
        {
            auto dark = [&] (int at) { return at < size && (code.data[y * size + at] & 1) != 0; };

            if (! dark (x))
            {
                ++x;
                continue;
            }

            auto run = 1;

            while (dark (x + run))
                ++run;

            path += "M" + std::to_string (x + quietZone) + " " + std::to_string (y + quietZone) + "h" +
                    std::to_string (run) + "v1h-" + std::to_string (run) + "z";
            x += run;
        }

    return path;
}
} // namespace

std::string qrCodeSvg (const std::string& text, const std::string& title)
{
    if (text.empty())
        throw std::invalid_argument ("an empty text makes no QR code");

    // Bytes as they are: libqrencode's 8-bit mode, as authenticator apps read an otpauth URI.
    std::unique_ptr<QRcode, CodeDeleter> code (
        QRcode_encodeData ((int) text.size(), reinterpret_cast<const unsigned char*> (text.data()), 0, QR_ECLEVEL_M));

    if (code == nullptr)
        throw std::invalid_argument ("the text is too long for a QR code");

    auto side = std::to_string (code->width + 2 * quietZone);
    return "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " + side + " " + side +
           "\" width=\"100%\" role=\"img\" shape-rendering=\"crispEdges\">" + "<title>" + markupText (title) +
           "</title><rect width=\"" + side + "\" height=\"" + side +
           "\" fill=\"#ffffff\"/><path fill=\"#000000\" d=\"" + darkModules (*code) + "\"/></svg>";
}
} // namespace drawing
