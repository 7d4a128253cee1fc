#!/usr/bin/python3
"""Noise_IK_25519_AESGCM_SHA256 by python3-dissononce, an implementation
independent of ours, for the cross-checks in noise_test.cpp.

All bytes travel as hex.

  noise_oracle.py check
      exits 0 when dissononce can be imported (else 3).

  noise_oracle.py transcript I_S R_S I_E R_E PROLOGUE PAYLOAD M1 M2
      a whole session with fixed static (I_S, R_S) and ephemeral (I_E, R_E)
      private keys; prints one line each: the hello, the answer, M1 sealed by
      the initiator, M2 sealed by the responder, M1 sealed again by the
      initiator (second nonce).

  noise_oracle.py respond R_S PROLOGUE
      reads the hello as one line from stdin; prints "PAYLOAD INITIATOR_KEY
      ANSWER"; then for every line (a transport message) prints the sealed
      reply b"echo:" + plaintext.

  noise_oracle.py initiate I_S R_PUB PROLOGUE PAYLOAD
      prints the hello; reads the answer as one line; then echoes as above.

Failures print "error: ..." to stdout and exit with 1.
"""
import sys


def load():
    try:
        from dissononce.processing.impl.handshakestate import HandshakeState
        from dissononce.processing.impl.symmetricstate import SymmetricState
        from dissononce.processing.impl.cipherstate import CipherState
        from dissononce.processing.handshakepatterns.interactive.IK import IKHandshakePattern
        from dissononce.cipher.aesgcm import AESGCMCipher
        from dissononce.dh.x25519.x25519 import X25519DH
        from dissononce.dh.x25519.private import PrivateKey
        from dissononce.dh.x25519.public import PublicKey
        from dissononce.hash.sha256 import SHA256Hash
        from dissononce.extras.dh.dangerous.dh_nogen import NoGenDH
    except ImportError as e:  # pragma: no cover
        print("error: dissononce is missing: %s" % e)
        sys.exit(3)
    return locals()


def unhex(s):
    return bytes.fromhex(s)


def handshake(lib, initiator, prologue, s_priv, e_priv=None, rs_pub=None):
    dh = lib["X25519DH"]()
    if e_priv is not None:
        dh = lib["NoGenDH"](dh, lib["PrivateKey"](e_priv))
    state = lib["HandshakeState"](
        lib["SymmetricState"](lib["CipherState"](lib["AESGCMCipher"]()), lib["SHA256Hash"]()), dh)
    s = lib["X25519DH"]().generate_keypair(lib["PrivateKey"](s_priv))
    rs = lib["PublicKey"](rs_pub) if rs_pub is not None else None
    state.initialize(lib["IKHandshakePattern"](), initiator, prologue, s=s, rs=rs)
    return state


def public_of(lib, priv):
    return lib["X25519DH"]().generate_keypair(lib["PrivateKey"](priv)).public.data


def echo(send, recv):
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        pt = recv.decrypt_with_ad(b"", unhex(line))
        print(send.encrypt_with_ad(b"", b"echo:" + pt).hex(), flush=True)


def main(argv):
    lib = load()
    mode = argv[1] if len(argv) > 1 else ""
    if mode == "check":
        return 0
    if mode == "transcript":
        i_s, r_s, i_e, r_e, prologue, payload, m1, m2 = map(unhex, argv[2:10])
        ini = handshake(lib, True, prologue, i_s, i_e, public_of(lib, r_s))
        res = handshake(lib, False, prologue, r_s, r_e)
        hello = bytearray()
        ini.write_message(payload, hello)
        got = bytearray()
        res.read_message(bytes(hello), got)
        if bytes(got) != payload:
            raise ValueError("payload changed")
        answer = bytearray()
        r_send_recv = res.write_message(b"", answer)
        i_pair = ini.read_message(bytes(answer), bytearray())
        i_send, i_recv = i_pair
        r_recv, r_send = r_send_recv
        c1 = i_send.encrypt_with_ad(b"", m1)
        c2 = r_send.encrypt_with_ad(b"", m2)
        c3 = i_send.encrypt_with_ad(b"", m1)
        if r_recv.decrypt_with_ad(b"", c1) != m1 or i_recv.decrypt_with_ad(b"", c2) != m2:
            raise ValueError("round trip failed")
        for b in (hello, answer, c1, c2, c3):
            print(bytes(b).hex())
        return 0
    if mode == "respond":
        r_s, prologue = map(unhex, argv[2:4])
        res = handshake(lib, False, prologue, r_s)
        hello = unhex(sys.stdin.readline().strip())
        payload = bytearray()
        res.read_message(hello, payload)
        answer = bytearray()
        recv, send = res.write_message(b"", answer)
        print("%s %s %s" % (bytes(payload).hex(), res.rs.data.hex(), bytes(answer).hex()),
              flush=True)
        echo(send, recv)
        return 0
    if mode == "initiate":
        i_s, r_pub, prologue, payload = map(unhex, argv[2:6])
        ini = handshake(lib, True, prologue, i_s, None, r_pub)
        hello = bytearray()
        ini.write_message(payload, hello)
        print(bytes(hello).hex(), flush=True)
        answer = unhex(sys.stdin.readline().strip())
        send, recv = ini.read_message(answer, bytearray())
        echo(send, recv)
        return 0
    print("error: unknown mode %r" % mode)
    return 2


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv))
    except Exception as e:  # the test reads the cause from stdout
        print("error: %s: %s" % (type(e).__name__, e), flush=True)
        sys.exit(1)
