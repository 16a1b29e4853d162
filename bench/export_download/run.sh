#!/bin/bash
# `vorn export download` of an export's zip parts from a local HTTPS server,
# as a ratio to `curl` fetching the same files from the same server one after
# the other (the download also hashes every part it fetched). The best of
# several runs counts.
#
#   bench/export_download/run.sh <build dir> [parts] [part MiB] [runs]
set -euo pipefail
build=${1:?usage: run.sh <build dir> [parts] [part MiB] [runs]}
parts=${2:-4}
mib=${3:-256}
runs=${4:-3}
vorn=$build/cli/main/vorn
work=$(mktemp -d "${TMPDIR:-/tmp}/vorn-bench-download-XXXXXX")
server=""
trap '[ -n "$server" ] && kill "$server"; rm -rf "$work"' EXIT
mkdir -p "$work/www/dl/tok"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=127.0.0.1 \
  -addext subjectAltName=IP:127.0.0.1 -keyout "$work/key.pem" -out "$work/cert.pem" >/dev/null 2>&1
list=""
for i in $(seq "$parts"); do
  f=$(printf 'VORN-EXPORT-bench-0a1b2c3d-part%02dof%02d.zip' "$i" "$parts")
  head -c $((mib << 20)) /dev/urandom >"$work/www/dl/tok/$f"
  sum=$(sha256sum "$work/www/dl/tok/$f" | cut -d' ' -f1)
  [ -n "$list" ] && list="$list,"
  list="$list{\"n\":$i,\"file\":\"$f\",\"bytes\":$((mib << 20)),\"sha256\":\"$sum\"}"
done
echo "{\"volume\":\"bench\",\"export_id\":\"0a1b2c3d4e5f6071\",\"scheme\":\"none\",\"parts\":[$list]}" \
  >"$work/www/dl/tok/listing.json"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
python3 - "$work/www" "$port" "$work/cert.pem" "$work/key.pem" <<'PY' &
import functools, http.server, ssl, sys
root, port, cert, key = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
h = functools.partial(http.server.SimpleHTTPRequestHandler, directory=root)
h.log_message = lambda *a: None
srv = http.server.ThreadingHTTPServer(("127.0.0.1", port), h)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
srv.serve_forever()
PY
server=$!
base="https://127.0.0.1:$port/dl/tok"
for _ in $(seq 100); do curl -sf --cacert "$work/cert.pem" -o /dev/null "$base/listing.json" && break; sleep 0.1; done

. "$(dirname "$0")/../lib.sh"
reset() { rm -rf "$work/copy"; mkdir -p "$work/copy"; }
curls() { for f in "$work"/www/dl/tok/*.zip; do curl -sf --cacert "$work/cert.pem" -o "$work/copy/${f##*/}" "$base/${f##*/}"; done; }
c=$(best curls)
export VORN_CA_CERT="$work/cert.pem"
d=$(best "$vorn" export download "$base/" --to "$work/copy" -q)
mb=$(echo "$parts * $mib * 1.048576" | bc -l)
printf 'curl %7.1f MB/s   download %7.1f MB/s   curl/download %.2f\n' "$(echo "$mb / $c" | bc -l)" \
  "$(echo "$mb / $d" | bc -l)" "$(echo "$c / $d" | bc -l)"
