#!/usr/bin/env bash
# The documented nginx block (the runnable block nginx-site), taken from the text, in Debian's nginx on
# loopback in front of the server started as the text starts it (nginx-serve), with the offers of
# doc/selling.md (offers): an unlock, the API, a shop's webhook and the customer's pages pass through it,
# each with the client's address.
# readme_nginx_test.sh BUILD_DIR SOURCE_DIR
# SPDX-License-Identifier: AGPL-3.0-or-later
set -euo pipefail
build=$1 source=$2
work=$(mktemp -d)
server= proxy=
trap '[ -z "$server" ] || kill "$server" 2> /dev/null; [ -z "$proxy" ] || kill "$proxy" 2> /dev/null; rm -rf "$work"' EXIT
unlockd=$build/rsahex-unlockd
db=$work/licences.db

fail()
{
    echo "readme nginx test: $1" >&2
    [ ! -f "$work/nginx/error.log" ] || { echo "--- nginx's errors:" >&2; cat "$work/nginx/error.log" >&2; }
    exit 1
}

# The documented site block, and the serve command that goes with it.
. "$source/tests/runnable_blocks.sh"
block=$(runnable_text "$source" nginx-site)
serve=$(runnable_commands "$source" nginx-serve)
[[ $serve == "build/rsahex-unlockd serve "*"--listen 127.0.0.1:8080 --behind-proxy 127.0.0.1" ]] \
    || fail "no serve command after the block: $serve"

# What is the site's own: its address and certificate, made here for licences.example.com.
mkdir -p "$work/nginx"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=licences.example.com \
    -addext subjectAltName=DNS:licences.example.com -keyout "$work/site.key" -out "$work/site.pem" 2> /dev/null
for text in 'listen 443 ssl;' /etc/letsencrypt/live/licences.example.com/fullchain.pem \
    /etc/letsencrypt/live/licences.example.com/privkey.pem 'http://127.0.0.1:8080;'; do
    [[ $block == *"$text"* ]] || fail "the block no longer holds '$text': $block"
done

# The server, as the README starts it, on a port of its own.
install -m 600 "$source/tests/fixtures/keys/rsa512.private" "$work/synth.private"
"$unlockd" product add --db "$db" --product com.example.synth --private-key "$work/synth.private" > /dev/null
token=$("$unlockd" token add --db "$db" --name shop | tail -n 1)
printf 'a shop of our own\n' | "$unlockd" store secret --db "$db" --store generic > /dev/null
# The offers of doc/selling.md, as written there but for the database; the purchase below is of synth-2.
offers=$(runnable_commands "$source" offers)
while IFS= read -r command; do
    command=${command/build\/rsahex-unlockd/$unlockd}
    bash -euo pipefail -c "${command//--db DB/--db $db}" > /dev/null < /dev/null || fail "the offer step failed: $command"
done <<< "$offers"
"$unlockd" offer list --db "$db" | grep -q $'^synth-2\tcom.example.synth\t2\t' || fail "no offer synth-2: $("$unlockd" offer list --db "$db")"
serve=${serve/build\/rsahex-unlockd/$unlockd}
serve=${serve/--db \/var\/lib\/rsahex\/licences.db/--db $db}
serve=${serve/127.0.0.1:8080/127.0.0.1:0}
# Run as root, the network side is the tests' user, whose folder the database's becomes.
. "$source/tests/network_user.sh"
network_user=$(test_network_user)
if [ -n "$network_user" ]; then
    chown "$network_user:" "$work" "$db"*
    serve="$serve --network-user $network_user"
fi
bash -c "exec $serve" 2> "$work/server.log" &
server=$!
for _ in $(seq 100); do grep -q "listening on" "$work/server.log" && break; sleep 0.1; done
port=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/server.log")
[ -n "$port" ] || fail "the server did not start: $(cat "$work/server.log")"

# nginx, in front of it on a free loopback port.
for _ in $(seq 20); do
    site=$((20000 + RANDOM % 30000))
    block_here=${block//listen 443 ssl;/listen 127.0.0.1:$site ssl;}
    block_here=${block_here//\/etc\/letsencrypt\/live\/licences.example.com\/fullchain.pem/$work/site.pem}
    block_here=${block_here//\/etc\/letsencrypt\/live\/licences.example.com\/privkey.pem/$work/site.key}
    block_here=${block_here//http:\/\/127.0.0.1:8080;/http://127.0.0.1:$port;}
    cat > "$work/nginx/nginx.conf" << EOF
user $(id -un) $(id -gn);
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events {}
http {
    access_log off;
    client_body_temp_path $work/nginx/body;
    proxy_temp_path $work/nginx/proxy;
    fastcgi_temp_path $work/nginx/fastcgi;
    uwsgi_temp_path $work/nginx/uwsgi;
    scgi_temp_path $work/nginx/scgi;
$block_here
}
EOF
    : > "$work/nginx/error.log"
    /usr/sbin/nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -g 'daemon off;' 2>> "$work/nginx/error.log" &
    proxy=$!
    for _ in $(seq 50); do
        (exec 3<> "/dev/tcp/127.0.0.1/$site") 2> /dev/null && break 2
        kill -0 "$proxy" 2> /dev/null || break
        sleep 0.1
    done
    kill "$proxy" 2> /dev/null || true
    wait "$proxy" 2> /dev/null || true
    proxy=
    grep -q 'Address already in use' "$work/nginx/error.log" || fail "nginx did not start"
done
[ -n "$proxy" ] || fail "no free port for nginx"

# Each request from 127.0.0.2, which the server must see as the client.
request()
{
    curl -sS --interface 127.0.0.2 --cacert "$work/site.pem" --resolve "licences.example.com:$site:127.0.0.1" \
        -o "$work/body" -w '%{http_code}' "$@"
}
site_url=https://licences.example.com:$site

# The API makes a licence with a password; the product unlocks with it.
status=$(request -H "Authorization: Bearer $token" -H 'Content-Type: application/json' \
    -d '{"product": "com.example.synth", "email": "jo@example.com", "machines": 2, "password": "correct horse"}' \
    "$site_url/api/v1/licences")
[ "$status" = 201 ] || fail "the API's POST /api/v1/licences answered $status: $(cat "$work/body")"
status=$(request -H "Authorization: Bearer $token" "$site_url/api/v1/licences?email=jo@example.com")
[ "$status" = 200 ] && grep -q '"email":"jo@example.com"' "$work/body" \
    || fail "the API's GET answered $status: $(cat "$work/body")"

status=$(request --data-urlencode product=com.example.synth --data-urlencode email=jo@example.com \
    --data-urlencode "pw=correct horse" --data-urlencode os=Linux --data-urlencode mach=L1A2B3C4D5 "$site_url/unlock")
[ "$status" = 200 ] && grep -q '<KEY>Keyfile for com.example.synth' "$work/body" \
    || fail "the unlock answered $status: $(cat "$work/body")"

# A shop's purchase, signed as the generic shop signs, with an order larger than nginx takes elsewhere.
order=$(head -c 30000 /dev/zero | tr '\0' x)
event='{"event": "purchase", "id": "evt-1", "offer": "synth-2", "email": "ann@example.com", "order": "o-1", "items": "'$order'"}'
signature=$(printf '%s' "$event" | openssl dgst -sha256 -hmac 'a shop of our own' -r | cut -d' ' -f1)
status=$(request -H "X-Signature: sha256=$signature" -H 'Content-Type: application/json' --data-binary "$event" \
    "$site_url/webhooks/generic")
[ "$status" = 200 ] || fail "the webhook answered $status: $(cat "$work/body")"
"$unlockd" licence list --db "$db" | grep -q $'^com.example.synth\tann@example.com\t' \
    || fail "the webhook made no licence: $("$unlockd" licence list --db "$db")"

# The customer's pages: the sign-in form, and the licences' page sending there.
status=$(request "$site_url/account/sign-in")
[ "$status" = 200 ] && grep -q 'action="/account/sign-in"' "$work/body" || fail "the sign-in page answered $status"
status=$(request "$site_url/account")
[ "$status" = 303 ] || [ "$status" = 302 ] || fail "/account answered $status: $(cat "$work/body")"
status=$(request "$site_url/account/style.css")
[ "$status" = 200 ] || fail "the pages' style answered $status"

# The address alone leads to the customer's pages, as doc/selling.md says.
status=$(request "$site_url/")
[ "$status" = 303 ] && grep -qi '^< location: /account' <(request -v "$site_url/" 2>&1) || fail "/ answered $status"

# What is not the customers' stays at nginx.
status=$(request "$site_url/healthz")
[ "$status" = 404 ] || fail "/healthz answered $status"

for path in 'POST /api/v1/licences 201' 'POST /unlock 200' 'POST /webhooks/generic 200' 'GET /account/sign-in 200'; do
    grep -q " 127\.0\.0\.2 $path " "$work/server.log" \
        || fail "the server's log has no '127.0.0.2 $path': $(cat "$work/server.log")"
done
