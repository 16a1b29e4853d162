#!/usr/bin/env python3
"""Prints Signature Version 4 vectors made by botocore's own S3 client.

Each request is built and signed by botocore (path-style addressing, a fixed
clock) and caught before it is sent. One line per request, tab-separated:
name, method, URL, X-Amz-Date, X-Amz-Content-Sha256, Authorization. The store client's unit test
holds the output (vectors.tsv); run this again to check it:

    python3 vectors.py | diff - vectors.tsv
"""
import datetime
from unittest import mock

import botocore.awsrequest
import botocore.handlers
import botocore.session
from botocore.config import Config

WHEN = datetime.datetime(2026, 3, 4, 5, 6, 7, tzinfo=datetime.timezone.utc)

CASES = [
    # name, endpoint, region, access key, secret key, operation, parameters
    ("get-plain", "http://127.0.0.1:9000", "us-east-1", "AKIDEXAMPLE",
     "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "get_object",
     {"Bucket": "vornbkt", "Key": "vol1/0000002a"}),
    ("get-space-utf8", "http://127.0.0.1:9000", "us-east-1", "AKIDEXAMPLE",
     "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "get_object",
     {"Bucket": "vornbkt", "Key": "vol 1/d\u00efr/\u00e9t\u00e9 \u2603/0000002a"}),
    ("get-region", "https://s3.example.net:8443", "eu-west-3", "AKIAVORN",
     "secret with spaces", "get_object",
     {"Bucket": "t-000012", "Key": "backups/.vorn-control/manifest.json"}),
    ("list-first", "http://127.0.0.1:9000", "us-east-1", "AKIDEXAMPLE",
     "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "list_objects_v2",
     {"Bucket": "vornbkt", "Prefix": "vol 1/\u00e9", "MaxKeys": 1000}),
    ("list-token", "http://127.0.0.1:9000", "us-east-1", "AKIDEXAMPLE",
     "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "list_objects_v2",
     {"Bucket": "vornbkt", "Prefix": "vol1/", "MaxKeys": 1000,
      "ContinuationToken": "1/ab+cd=/ef=="}),
    ("list-noprefix", "http://127.0.0.1:9000", "us-east-1", "AKIDEXAMPLE",
     "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "list_objects_v2",
     {"Bucket": "vornbkt", "MaxKeys": 1000}),
]


def main():
    session = botocore.session.get_session()
    for name, endpoint, region, ak, sk, op, params in CASES:
        client = session.create_client(
            "s3", endpoint_url=endpoint, region_name=region,
            aws_access_key_id=ak, aws_secret_access_key=sk,
            config=Config(s3={"addressing_style": "path"}, signature_version="s3v4",
                          response_checksum_validation="when_required",
                          request_checksum_calculation="when_required"))
        # The store client asks for keys as they are, not URL-encoded.
        client.meta.events.unregister("before-parameter-build.s3.ListObjectsV2",
                                      botocore.handlers.set_list_objects_encoding_type_url)
        seen = []

        def send(request, **_):
            seen.append(request)
            return botocore.awsrequest.AWSResponse(request.url, 500, {}, None)

        client.meta.events.register("before-send", send)
        with mock.patch("botocore.auth.get_current_datetime", return_value=WHEN):
            try:
                getattr(client, op)(**params)
            except Exception:
                pass
        r = seen[0]
        h = {k.lower(): (v.decode() if isinstance(v, bytes) else v) for k, v in r.headers.items()}
        print("\t".join([name, r.method, r.url, h["x-amz-date"], h["x-amz-content-sha256"], h["authorization"]]))


if __name__ == "__main__":
    main()
