"""An independent implementation of the export key scheme, on PyNaCl.

  nacl_peer.py open KEYFILE WRAPPED SALT BLOCKNUM SEALED_HEX   -> plain hex
  nacl_peer.py make PLAIN_HEX BLOCKNUM                         -> lines: keyfile-line, public text,
                                                                  wrapped, salt, sealed hex
"""
import base64
import sys

import nacl.bindings as b
import nacl.public
import nacl.utils


def d64(s):
    return base64.urlsafe_b64decode(s + "=" * (-len(s) % 4))


def e64(x):
    return base64.urlsafe_b64encode(x).rstrip(b"=").decode()


def nonce(salt, n):
    return salt + b"\0\0\0\0" + n.to_bytes(4, "big")


def main():
    if sys.argv[1] == "open":
        keyfile, wrapped, salt, n, sealed = sys.argv[2:7]
        line = [l.strip() for l in open(keyfile).read().splitlines() if l.strip() and not l.strip().startswith("#")][0]
        tag, priv = line.split()
        assert tag == "vorn-export-key-v1"
        sk = nacl.public.PrivateKey(d64(priv))
        data_key = nacl.public.SealedBox(sk).decrypt(d64(wrapped))
        n = int(n)
        plain = b.crypto_aead_xchacha20poly1305_ietf_decrypt(bytes.fromhex(sealed), ("%08x" % n).encode(),
                                                             nonce(d64(salt), n), data_key)
        print(plain.hex())
    elif sys.argv[1] == "make":
        plain, n = bytes.fromhex(sys.argv[2]), int(sys.argv[3])
        sk = nacl.public.PrivateKey.generate()
        data_key = nacl.utils.random(32)
        salt = nacl.utils.random(16)
        wrapped = nacl.public.SealedBox(sk.public_key).encrypt(data_key)
        sealed = b.crypto_aead_xchacha20poly1305_ietf_encrypt(plain, ("%08x" % n).encode(), nonce(salt, n), data_key)
        print("vorn-export-key-v1 " + e64(bytes(sk)))
        print("vorn-export-pub-v1." + e64(bytes(sk.public_key)))
        print(e64(wrapped))
        print(e64(salt))
        print(sealed.hex())


main()
