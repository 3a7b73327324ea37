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
    later starts, since RSA key generation dominates the fake's start-up (and on a busy machine
    takes tens of seconds). One entry is one file, "<profile>/<udid>.json", holding the keys,
    the certificates, the ids and a digest of them all. Fakes start side by side: an entry is
    written under a temporary name and then renamed into place, so a reader sees a whole entry
    or none; an entry that does not read back whole (cut short, altered, of another format) is
    made again and replaces it. A start never reads the cache again after its own first look:
    it works on private copies, so a neighbour replacing the entry cannot pull files away."""

    NAMES = ("root", "host", "device")
    FORMAT = 1

    def __init__(self, authority, udid, cache=None):
        self.udid = udid
        entry = self.entry_path(cache, authority, udid) if cache else None
        if entry and self._load(authority, entry):
            return
        self.root = authority.root("root-" + udid[-6:])
        self.host = authority.leaf(self.root, "host-" + udid[-6:], "/CN=Fake Host")
        # A real device certificate names no host; the client must not insist on "Device".
        self.device = authority.leaf(self.root, "device-" + udid[-6:], "/CN=Fake Device")
        self.host_id = str(uuid.uuid4()).upper()
        self.system_buid = str(uuid.uuid4()).upper()
        self.escrow_bag = os.urandom(32)
        self._finish()
        if entry:
            self._store(entry)

    @staticmethod
    def entry_path(cache, authority, udid):
        profile = "%s%s-%s" % (authority.bits, authority.digest,
                               "pkcs1" if authority.traditional else "pkcs8")
        return os.path.join(cache, profile, udid + ".json")

    def _finish(self):
        self.wifi_mac = "a0:b1:c2:d3:e4:%02x" % (sum(self.udid.encode()) & 0xFF)

    @staticmethod
    def _digest(body):
        import hashlib
        import json
        return hashlib.sha256(json.dumps(body, sort_keys=True).encode()).hexdigest()

    def _load(self, authority, entry):
        import json
        try:
            with open(entry, "rb") as f:
                whole = json.loads(f.read())
            body = whole["body"]
            if whole["sha256"] != self._digest(body) or body["format"] != self.FORMAT:
                return False
            if body["udid"] != self.udid:
                return False
            identities = {}
            for name in self.NAMES:
                key_pem = body[name]["key"].encode("ascii")
                cert_pem = body[name]["cert"].encode("ascii")
                if not (key_pem.startswith(b"-----BEGIN ") and cert_pem.startswith(b"-----BEGIN ")):
                    return False
                identities[name] = (key_pem, cert_pem)
            ids = (str(body["host_id"]), str(body["system_buid"]),
                   bytes.fromhex(body["escrow_bag"]))
        except (OSError, ValueError, KeyError, TypeError, AttributeError, UnicodeError):
            return False
        for name, (key_pem, cert_pem) in identities.items():
            key_path, cert_path = authority._path(name + ".key"), authority._path(name + ".pem")
            with open(key_path, "wb") as k, open(cert_path, "wb") as c:
                k.write(key_pem)
                c.write(cert_pem)
            setattr(self, name, Identity(key_pem, cert_pem, key_path, cert_path))
        self.host_id, self.system_buid, self.escrow_bag = ids
        self._finish()
        return True

    def _store(self, entry):
        import json
        import tempfile
        body = {"format": self.FORMAT, "udid": self.udid, "host_id": self.host_id,
                "system_buid": self.system_buid, "escrow_bag": self.escrow_bag.hex()}
        for name in self.NAMES:
            identity = getattr(self, name)
            body[name] = {"key": identity.key_pem.decode("ascii"),
                          "cert": identity.cert_pem.decode("ascii")}
        folder = os.path.dirname(entry)
        os.makedirs(folder, exist_ok=True)
        fd, staging = tempfile.mkstemp(dir=folder, prefix=".%s." % os.path.basename(entry),
                                       suffix=".part")
        try:
            with os.fdopen(fd, "w") as f:
                json.dump({"sha256": self._digest(body), "body": body}, f)
            # Whoever renames last wins; every entry renamed into place is whole.
            os.replace(staging, entry)
        except OSError:
            try:
                os.unlink(staging)
            except OSError:
                pass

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
