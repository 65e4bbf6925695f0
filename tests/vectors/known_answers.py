#!/usr/bin/python3
"""Known answers for the formats that printed letters, QR codes, the
collector and stored files depend on, computed with libraries independent of
the program: Python's hmac/hashlib, PyNaCl (libsodium's XChaCha20-Poly1305),
argon2-cffi and cryptography (AES-GCM). The tests in
tests/{tenantpage,mailbox,masterdata} carry the printed values as literals.

On Debian: apt-get install python3-nacl python3-argon2 python3-cryptography
Run: /usr/bin/python3 tests/vectors/known_answers.py
"""
import base64
import hashlib
import hmac
import struct

import argon2.low_level as argon2
import nacl.bindings as sodium
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

SECRET = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567ABCDEFGHIJKLMNOPQRST"


def mailbox_keys(secret):
    master = hashlib.blake2b(secret.encode(), digest_size=32).digest()
    field = lambda label, size: hashlib.blake2b(label.encode(), key=master, digest_size=size).digest()
    return field("trelvik/mailbox/id/v1", 16), field("trelvik/mailbox/token/v1", 32), field("trelvik/mailbox/key/v1", 32)


def tenant_page():
    code = "ABCD-EFGH-JKMN"
    mac = lambda label: hmac.new(SECRET.encode(), (label + code).encode(), hashlib.sha256).digest()
    page = mac("orvanta/page/id/v1")[:16].hex()
    key = mac("orvanta/page/key/v1")
    mailbox_id = mailbox_keys(SECRET)[0].hex()
    link = "https://postfach.example/v1/w/" + mailbox_id + "/" + page + "#" + base64.urlsafe_b64encode(key).decode().rstrip("=")
    nonce = bytes(range(12))
    html = b"<!doctype html><p>Verbrauch</p>"
    sealed = nonce + AESGCM(key).encrypt(nonce, html, (mailbox_id + "/" + page).encode())
    print("tenant page code   ", code)
    print("tenant page id     ", page)
    print("tenant page key    ", key.hex())
    print("tenant link        ", link)
    print("tenant sealed page ", sealed.hex())


def envelope():
    _, _, key = mailbox_keys(SECRET)
    nonce = bytes(range(24))
    head = b"TRVX" + bytes([1, 2, 0, 0]) + struct.pack("<I", 0x01020304) + struct.pack("<H", 0x0506) + b"\0\0" + nonce
    env = head + sodium.crypto_aead_xchacha20poly1305_ietf_encrypt(b"Hallo", head, nonce, key)
    print("envelope           ", env.hex())


def master_data_file():
    password = "LIND-ENWE-GDEM-OHAU"
    salt = bytes(range(16))
    key = argon2.hash_secret_raw(password.encode(), salt, time_cost=3, memory_cost=65536, parallelism=4,
                                 hash_len=32, type=argon2.Type.ID)
    nonce = bytes(range(100, 112))
    doc = b'{"Building": {"name": "Haus Vektor"}}'
    print("file key           ", key.hex())
    print("master data file   ", (salt + nonce + AESGCM(key).encrypt(nonce, doc, None)).hex())


tenant_page()
envelope()
master_data_file()


def qr_masks():
    """Symbols of a reference encoder (python-qrcode) for the link-shaped
    texts of tests/qr/qr_test.cc: level M, byte mode, smallest version, and
    the mask with the lowest penalty of the whole finished symbol (lower mask
    on a tie). python-qrcode's own best_mask_pattern scores symbols without
    their format information, so the choice is made here with its
    lost_point over the finished symbols."""
    import qrcode
    from qrcode import util
    alphabet = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ-_"
    for n in (5, 50, 150):
        text = "https://postfach.example/v1/w/"
        i = 0
        while len(text) < n:
            text += alphabet[(i * 7 + 3) % len(alphabet)]
            i += 1
        text = text[:n]
        best = None
        for mask in range(8):
            qr = qrcode.QRCode(error_correction=qrcode.constants.ERROR_CORRECT_M, border=0, mask_pattern=mask)
            qr.add_data(util.QRData(text.encode(), mode=util.MODE_8BIT_BYTE))
            qr.make(fit=True)
            score = util.lost_point(qr.modules)
            if best is None or score < best[0]:
                best = (score, mask, qr)
        score, mask, qr = best
        rows = ["".join("1" if m else "0" for m in row) for row in qr.get_matrix()]
        print("qr", n, "version", qr.version, "mask", mask, "penalty", score)
        print("qr", n, "modules", hex(int("".join(rows), 2)))


qr_masks()
