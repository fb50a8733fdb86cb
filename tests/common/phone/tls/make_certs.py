"""Certificates of the SIP TLS tests, written into the directory given as the only argument.

ca.pem        the CA that the phone trusts (its sip_ca_file)
registrar.*   the registrar's certificate from that CA, for 127.0.0.1 and localhost
otherhost.*   a certificate from that CA for another host name only
unknown.*     a certificate for 127.0.0.1 from a CA that nobody trusts
phone.*       the phone's own certificate (its TLS transport serves the connections peers open)
lift.*        the calling SIP phone's certificate
Each name.crt holds the certificate, name.key its key, name.pem both.
"""
import os
import sys

import trustme


def issue(ca, out, name, *hosts):
    cert = ca.issue_cert(*hosts)
    cert.cert_chain_pems[0].write_to_path(os.path.join(out, name + ".crt"))
    cert.private_key_pem.write_to_path(os.path.join(out, name + ".key"))
    cert.private_key_and_cert_chain_pem.write_to_path(os.path.join(out, name + ".pem"))


def main(out):
    ca = trustme.CA()
    ca.cert_pem.write_to_path(os.path.join(out, "ca.pem"))
    issue(ca, out, "registrar", "127.0.0.1", "localhost")
    issue(ca, out, "otherhost", "registrar.example")
    issue(ca, out, "phone", "127.0.0.1", "localhost")
    issue(ca, out, "lift", "127.0.0.1", "localhost")
    issue(trustme.CA(), out, "unknown", "127.0.0.1", "localhost")


if __name__ == "__main__":
    main(sys.argv[1])
