#!/bin/bash
# `vorn export prepare` reading a volume's objects from moto_server (with
# authentication on) into parts, as a ratio to `aws s3 cp --recursive` reading
# the same objects from the same server into a folder. Where the aws command
# line is missing, a python boto3 copy with 4 threads stands in (said in the
# output). The best of several runs counts.
#
#   bench/export_prepare/run.sh <build dir> [objects] [object bytes] [runs]
set -euo pipefail
build=${1:?usage: run.sh <build dir> [objects] [object bytes] [runs]}
objects=${2:-256}
size=${3:-1048576}
runs=${4:-3}
here=$(cd "$(dirname "$0")/../.." && pwd)
vorn=$build/cli/main/vorn
work=$(mktemp -d "${TMPDIR:-/tmp}/vorn-bench-prepare-XXXXXX")
coproc STORE { python3 "$here/tests/support/moto_store.py" benchbkt; }
trap 'exec {STORE[1]}>&-; wait; rm -rf "$work"' EXIT
read -r endpoint ak sk <&"${STORE[0]}"
export AWS_ACCESS_KEY_ID=$ak AWS_SECRET_ACCESS_KEY=$sk AWS_DEFAULT_REGION=us-east-1
export VORN_EXPORT_S3_ACCESS_KEY=$ak VORN_EXPORT_S3_SECRET_KEY=$sk

# A plain s3backer-like volume at the bucket root: block 0 carries the geometry.
python3 - "$endpoint" "$objects" "$size" <<'PY'
import concurrent.futures, os, sys, boto3
from botocore.config import Config
ep, n, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
s3 = boto3.client("s3", endpoint_url=ep, config=Config(s3={"addressing_style": "path"}))
meta = {"s3backer-blocksize": str(size), "s3backer-filesize": str(size * n)}
def put(i):
    s3.put_object(Bucket="benchbkt", Key=f"{i:08x}", Body=os.urandom(size), Metadata=meta)
with concurrent.futures.ThreadPoolExecutor(8) as pool:
    list(pool.map(put, range(n)))
PY

. "$(dirname "$0")/../lib.sh"
reset() { rm -rf "$work/out"; }

if command -v aws >/dev/null; then
  baseline="aws s3 cp --recursive"
  base=$(best aws --endpoint-url "$endpoint" s3 cp --recursive --quiet s3://benchbkt/ "$work/out")
else
  baseline="boto3 download, 4 threads"
  base=$(best python3 -c '
import boto3, concurrent.futures, os, sys
from botocore.config import Config
s3 = boto3.client("s3", endpoint_url=sys.argv[1], config=Config(s3={"addressing_style": "path"}))
os.makedirs(sys.argv[2])
keys = [o["Key"] for p in s3.get_paginator("list_objects_v2").paginate(Bucket="benchbkt") for o in p.get("Contents", [])]
with concurrent.futures.ThreadPoolExecutor(4) as pool:
    list(pool.map(lambda k: s3.download_file("benchbkt", k, os.path.join(sys.argv[2], k)), keys))
' "$endpoint" "$work/out")
fi
for p in 4 16; do
  prep=$(best "$vorn" export prepare vol1 --endpoint "$endpoint" --bucket benchbkt --prefix '' --out "$work/out" \
    --plain --yes --parallel $p -q)
  mb=$(echo "$objects * $size / 1000000" | bc -l)
  printf 'prepare --parallel %-2s %7.1f MB/s   %s %7.1f MB/s   baseline/prepare %.2f\n' "$p" \
    "$(echo "$mb / $prep" | bc -l)" "$baseline" "$(echo "$mb / $base" | bc -l)" "$(echo "$base / $prep" | bc -l)"
done
