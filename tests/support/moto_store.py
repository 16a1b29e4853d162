#!/usr/bin/env python3
"""A real S3 service for tests: moto_server on 127.0.0.1 with authentication on.

    moto_store.py BUCKET[,BUCKET...] [--objects PREFIX N]

Starts moto_server on a free port, makes an IAM user allowed everything on S3
and an access key for it, creates the buckets (and, with --objects, N small objects
under PREFIX, with s3backer-like metadata, and one more with metadata and a
content encoding), then
switches authentication on: from then on every request must carry a valid
Signature Version 4 of that key. Prints one line, "ENDPOINT ACCESS_KEY
SECRET_KEY", and keeps the server running until its standard input closes.
Exit status 77: this machine cannot run it (no moto_server or boto3).

moto checks a signature against the request path as it decoded it, so with
authentication on it refuses any request whose path or query needed escaping
(a space, "/" in a prefix, non-ASCII), whoever signed it; botocore's own
requests fail there too. Tests with authentication on use keys that need no
escaping; the escaping itself is checked against botocore's signer.
"""
import concurrent.futures
import socket
import subprocess
import sys
import time
import urllib.request

try:
    import boto3
    from botocore.config import Config
except ImportError:
    print("moto_store: boto3 is missing", file=sys.stderr)
    sys.exit(77)


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def main():
    bucket = sys.argv[1]
    objects = None
    if len(sys.argv) == 5 and sys.argv[2] == "--objects":
        objects = (sys.argv[3], int(sys.argv[4]))
    port = free_port()
    try:
        moto = subprocess.Popen(["moto_server", "-H", "127.0.0.1", "-p", str(port)],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    except FileNotFoundError:
        print("moto_store: moto_server not found", file=sys.stderr)
        sys.exit(77)
    endpoint = f"http://127.0.0.1:{port}"
    try:
        for _ in range(300):
            try:
                urllib.request.urlopen(endpoint + "/moto-api/", timeout=1)
                break
            except Exception:
                time.sleep(0.1)
        cfg = Config(s3={"addressing_style": "path"}, retries={"max_attempts": 1})
        anon = dict(endpoint_url=endpoint, region_name="us-east-1",
                    aws_access_key_id="setup", aws_secret_access_key="setup", config=cfg)
        iam = boto3.client("iam", **anon)
        iam.create_user(UserName="vorn")
        iam.put_user_policy(UserName="vorn", PolicyName="all",
                            PolicyDocument='{"Version":"2012-10-17","Statement":'
                                           '[{"Effect":"Allow","Action":"s3:*","Resource":"*"}]}')
        key = iam.create_access_key(UserName="vorn")["AccessKey"]
        s3 = boto3.client("s3", **anon)
        for b in bucket.split(","):
            s3.create_bucket(Bucket=b)
        if objects:
            prefix, n = objects
            def put(i):
                s3.put_object(Bucket=bucket.split(",")[0], Key=f"{prefix}{i:08x}", Body=f"object {i}".encode(),
                              Metadata={"s3backer-blocksize": "4096"})
            with concurrent.futures.ThreadPoolExecutor(8) as pool:
                list(pool.map(put, range(n)))
            s3.put_object(Bucket=bucket.split(",")[0], Key=f"{prefix}z~odd_key-1.txt", Body=b"odd key",
                          Metadata={"note": "odd"}, ContentEncoding="deflate")
        # Authentication on from here.
        req = urllib.request.Request(endpoint + "/moto-api/reset-auth", data=b"0", method="POST",
                                     headers={"Content-Type": "text/plain"})
        urllib.request.urlopen(req, timeout=10)
        print(endpoint, key["AccessKeyId"], key["SecretAccessKey"], flush=True)
        sys.stdin.read()
    finally:
        moto.terminate()
        moto.wait()


if __name__ == "__main__":
    main()
