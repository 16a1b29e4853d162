#!/usr/bin/env bash
# Captures blocks written by the real s3backer into a folder, with the headers the
# store sends back for each object.
#
#   capture.sh OUT_DIR
#
# Starts moto_server on a free 127.0.0.1 port, mounts s3backer over FUSE once per
# variant, writes data.bin (64 KiB, 16 blocks of 4 KiB; block 2 left zero so the
# store never holds it) through the backed file, unmounts, then fetches every object
# with a signed GET. For each variant OUT_DIR/<variant>/ holds the objects under
# their block names and meta.tsv: block, content-encoding, hmac, blocksize, filesize.
# Needs root (FUSE), s3backer, fusermount3, moto_server, curl and python3.
# Exit status 77 means "cannot run here".
set -euo pipefail

out=${1:?usage: capture.sh OUT_DIR}
here=$(cd "$(dirname "$0")" && pwd)
for t in s3backer fusermount3 moto_server curl python3; do
  command -v "$t" >/dev/null || { echo "capture: $t not found" >&2; exit 77; }
done
[ -c /dev/fuse ] || { echo "capture: no /dev/fuse" >&2; exit 77; }
[ "$(id -u)" -eq 0 ] || { echo "capture: FUSE mounts need root here" >&2; exit 77; }

mkdir -p "$out"
work=$(mktemp -d)
moto_pid=""
mnt="$work/mnt"
mkdir -p "$mnt"
cleanup() {
  fusermount3 -u "$mnt" 2>/dev/null || true
  if [ -n "$moto_pid" ]; then kill "$moto_pid" 2>/dev/null || true; wait "$moto_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
moto_server -H 127.0.0.1 -p "$port" >"$work/moto.log" 2>&1 &
moto_pid=$!
base="http://127.0.0.1:$port"
for _ in $(seq 1 100); do
  curl -s -o /dev/null "$base/" && break
  sleep 0.1
done

ak=AKIDVORNTEST
sk=vornsecretvornsecret
bucket=vornbkt
curl -s -f -o /dev/null --aws-sigv4 aws:amz:us-east-1:s3 --user "$ak:$sk" -X PUT "$base/$bucket"
printf 'correct horse battery staple\n' >"$work/pw"
chmod 600 "$work/pw"
cp "$here/data.bin" "$work/data.bin"

# variant name, extra s3backer flags
variants=(
  "enc16|--encrypt --passwordFile=$work/pw"
  "enc32|--encrypt --passwordFile=$work/pw --keyLength=32"
  "deflate|--compress"
  "plain|"
)
for v in "${variants[@]}"; do
  name=${v%%|*}
  flags=${v#*|}
  prefix="$name/"
  # shellcheck disable=SC2086
  if ! s3backer --baseURL="$base/" --accessId="$ak" --accessKey="$sk" --blockSize=4k --size=64k \
    --prefix="$prefix" --listBlocks --quiet $flags "$bucket" "$mnt"; then
    echo "capture: s3backer could not mount here" >&2
    exit 77
  fi
  dd if="$work/data.bin" of="$mnt/file" bs=4096 conv=notrunc status=none
  sync
  fusermount3 -u "$mnt"
  # s3backer clears its mounted flag on the way out; wait until it has gone
  for _ in $(seq 1 50); do
    mountpoint -q "$mnt" || break
    sleep 0.1
  done
  dir="$out/$name"
  mkdir -p "$dir"
  : >"$dir/meta.tsv"
  for n in $(seq 0 15); do
    key=$(printf '%08x' "$n")
    hdr="$work/h.$name.$key"
    code=$(curl -s --aws-sigv4 aws:amz:us-east-1:s3 --user "$ak:$sk" -D "$hdr" -o "$dir/$key" \
      -w '%{http_code}' "$base/$bucket/$prefix$key")
    if [ "$code" = 404 ]; then rm -f "$dir/$key"; continue; fi
    [ "$code" = 200 ] || { echo "capture: GET $prefix$key answered $code" >&2; exit 1; }
    get() { grep -i "^$1:" "$hdr" | head -1 | cut -d: -f2- | tr -d '\r' | sed 's/^ *//' || true; }
    printf '%s\t%s\t%s\t%s\t%s\n' "$key" "$(get content-encoding)" "$(get x-amz-meta-s3backer-hmac)" \
      "$(get x-amz-meta-s3backer-blocksize)" "$(get x-amz-meta-s3backer-filesize)" >>"$dir/meta.tsv"
  done
done
printf 'vornbkt\n' >"$out/bucket"
cp "$work/pw" "$out/password"
