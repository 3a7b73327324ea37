"""Pairing-record material made at run time with the openssl command.

A real pairing is a tiny certificate authority of its own: a root certificate and key, a host
certificate and key (the computer's TLS client identity) and a device certificate (the phone's TLS
server identity), all issued by that root. Nothing here is shared with the C++ code under test.
"""

import os
import plistlib
import subprocess
import uuid

OPENSSL = os.environ.get("OPENSSL", "openssl")


def _run(*args, stdin=None):
    proc = subprocess.run([OPENSSL, *args], input=stdin, capture_output=True)
    if proc.returncode != 0:
        raise RuntimeError("openssl %s failed: %s" % (args[0], proc.stderr.decode(errors="replace")))
    return proc.stdout


class Identity:
    """One key and the certificate that names it, both as PEM bytes plus files for Python's ssl."""

    def __init__(self, key_pem, cert_pem, key_path, cert_path):
        self.key_pem = key_pem
        self.cert_pem = cert_pem
        self.key_path = key_path
        self.cert_path = cert_path

    @property
    def cert_der(self):
        return pem_to_der(self.cert_pem)


def pem_to_der(pem):
    import base64
    lines = pem.decode().strip().splitlines()
    body = "".join(line for line in lines if not line.startswith("-----"))
    return base64.b64decode(body)


class Authority:
    """Makes keys and certificates in one folder; weak=True makes 1024-bit RSA signed with SHA-1,
    as the pairing records of old phones and old iTunes versions hold."""

    def __init__(self, folder, weak=False, traditional_keys=True):
        self.folder = folder
        self.bits = "1024" if weak else "2048"
        self.digest = "-sha1" if weak else "-sha256"
        self.traditional = traditional_keys
        self.counter = 0
        os.makedirs(folder, exist_ok=True)
        # Weak keys and SHA-1 signatures need security level 0 in the openssl command too.
        self.cnf = os.path.join(folder, "openssl.cnf")
        with open(self.cnf, "w") as f:
            f.write("openssl_conf = conf\n[conf]\nssl_conf = ssl\n[ssl]\nsystem_default = sys\n"
                    "[sys]\nCipherString = DEFAULT:@SECLEVEL=0\n"
                    "[root_ext]\nbasicConstraints = critical,CA:TRUE\n"
                    "subjectKeyIdentifier = hash\nkeyUsage = critical,keyCertSign,cRLSign\n"
                    "[leaf_ext]\nbasicConstraints = critical,CA:FALSE\n"
                    "subjectKeyIdentifier = hash\n"
                    "keyUsage = critical,digitalSignature,keyEncipherment\n")

    def _path(self, name):
        self.counter += 1
        return os.path.join(self.folder, "%02d-%s" % (self.counter, name))

    def new_key(self, name):
        path = self._path(name + ".key")
        _run("genrsa", "-out", path, self.bits)
        if self.traditional:
            # Real pairing records hold PKCS#1 "RSA PRIVATE KEY" sections.
            _run("rsa", "-in", path, "-out", path, "-traditional")
        with open(path, "rb") as f:
            return path, f.read()

    def root(self, name="root"):
        key_path, key_pem = self.new_key(name)
        cert_path = self._path(name + ".pem")
        _run("req", "-x509", "-new", "-key", key_path, "-subj", "/CN=Fake Pairing Root",
             "-days", "3650", self.digest, "-config", self.cnf, "-extensions", "root_ext",
             "-set_serial", "0", "-out", cert_path)
        with open(cert_path, "rb") as f:
            return Identity(key_pem, f.read(), key_path, cert_path)

    def leaf(self, issuer, name, subject):
        key_path, key_pem = self.new_key(name)
        csr_path = self._path(name + ".csr")
        cert_path = self._path(name + ".pem")
        _run("req", "-new", "-key", key_path, "-subj", subject, "-config", self.cnf,
             "-out", csr_path)
        _run("x509", "-req", "-in", csr_path, "-CA", issuer.cert_path, "-CAkey", issuer.key_path,
             "-set_serial", str(self.counter), "-days", "3650", self.digest,
             "-extfile", self.cnf, "-extensions", "leaf_ext", "-out", cert_path)
        with open(cert_path, "rb") as f:
            return Identity(key_pem, f.read(), key_path, cert_path)


class Pairing:
    """Everything one phone and its computer share, and the record usbmuxd hands out.

    With a cache folder the material of a (udid, key profile) pair is made once and reused by
    later runs, since RSA key generation dominates the fake's start-up; a run that finds no
    cached pairing makes one and publishes it with an atomic rename, so parallel runs agree."""

    NAMES = ("root", "host", "device")

    def __init__(self, authority, udid, cache=None):
        self.udid = udid
        folder = None
        if cache:
            profile = "%s%s-%s" % (authority.bits, authority.digest,
                                   "pkcs1" if authority.traditional else "pkcs8")
            folder = os.path.join(cache, profile, udid)
            if self._load(folder):
                return
        self.root = authority.root("root-" + udid[-6:])
        self.host = authority.leaf(self.root, "host-" + udid[-6:], "/CN=Fake Host")
        # A real device certificate names no host; the client must not insist on "Device".
        self.device = authority.leaf(self.root, "device-" + udid[-6:], "/CN=Fake Device")
        self.host_id = str(uuid.uuid4()).upper()
        self.system_buid = str(uuid.uuid4()).upper()
        self.escrow_bag = os.urandom(32)
        self._finish()
        if folder:
            self._store(folder)

    def _finish(self):
        self.wifi_mac = "a0:b1:c2:d3:e4:%02x" % (sum(self.udid.encode()) & 0xFF)

    def _load(self, folder):
        import json
        try:
            with open(os.path.join(folder, "ids.json")) as f:
                ids = json.load(f)
            for name in self.NAMES:
                paths = [os.path.join(folder, name + ext) for ext in (".key", ".pem")]
                with open(paths[0], "rb") as k, open(paths[1], "rb") as c:
                    setattr(self, name, Identity(k.read(), c.read(), paths[0], paths[1]))
        except (OSError, ValueError):
            return False
        self.host_id = ids["host_id"]
        self.system_buid = ids["system_buid"]
        self.escrow_bag = bytes.fromhex(ids["escrow_bag"])
        self._finish()
        return True

    def _store(self, folder):
        import json
        import shutil
        import tempfile
        os.makedirs(os.path.dirname(folder), exist_ok=True)
        staging = tempfile.mkdtemp(dir=os.path.dirname(folder))
        for name in self.NAMES:
            identity = getattr(self, name)
            shutil.copy(identity.key_path, os.path.join(staging, name + ".key"))
            shutil.copy(identity.cert_path, os.path.join(staging, name + ".pem"))
        with open(os.path.join(staging, "ids.json"), "w") as f:
            json.dump({"host_id": self.host_id, "system_buid": self.system_buid,
                       "escrow_bag": self.escrow_bag.hex()}, f)
        try:
            os.rename(staging, folder)
        except OSError:
            shutil.rmtree(staging, ignore_errors=True)  # another run published first

    def record(self, binary=False, cert_form="pem"):
        """The pairing record as property-list bytes. cert_form "pem" stores PEM text as data (what
        real records hold), "der" stores the bare DER bytes."""
        def cert(identity):
            return identity.cert_pem if cert_form == "pem" else identity.cert_der
        rec = {
            "DeviceCertificate": cert(self.device),
            "EscrowBag": self.escrow_bag,
            "HostCertificate": cert(self.host),
            "HostID": self.host_id,
            "HostPrivateKey": self.host.key_pem,
            "RootCertificate": cert(self.root),
            "RootPrivateKey": self.root.key_pem,
            "SystemBUID": self.system_buid,
            "UDID": self.udid,
            "WiFiMACAddress": self.wifi_mac,
        }
        fmt = plistlib.FMT_BINARY if binary else plistlib.FMT_XML
        return plistlib.dumps(rec, fmt=fmt, sort_keys=False)
