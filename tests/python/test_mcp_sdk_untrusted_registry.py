"""The skip path of the MCP SDK suite (test_cli_mcp_sdk) when npm cannot trust the registry.

A suite of its own: CTest reports the SDK suite as skipped whenever the registry is out of reach,
which must not hide a failure of this test.
"""

import os
import shutil
import subprocess
import tempfile
import time
import unittest

from test_cli_mcp_sdk import PEER_FILES, PEER_SOURCE, SKIP_MARK, npm_ci, read_bytes


class UntrustedRegistry(unittest.TestCase):
    """The skip path, against a registry on 127.0.0.1 whose certificate chain this machine does not
    trust: a self-signed server certificate, a chain ending in an unknown root, a chain cut short. It is
    found out within seconds, without waiting for npm's retries."""

    def setUp(self):
        self.npm = shutil.which("npm")
        self.openssl = shutil.which("openssl")
        if not self.npm or not shutil.which("node") or not self.openssl:
            self.skipTest("npm, node and openssl are needed to run a registry npm does not trust")
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)

    def path(self, name):
        return os.path.join(self.dir.name, name)

    def openssl_run(self, *args):
        subprocess.run([self.openssl, *args], check=True, capture_output=True, timeout=120, cwd=self.dir.name,
                       stdin=subprocess.DEVNULL)

    def certificates(self):
        """{case: (PEM chain the server sends, key)} for the three untrusted chains."""
        ip = "subjectAltName=IP:127.0.0.1"
        self.openssl_run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "self.key", "-out", "self.pem",
                         "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", ip)
        self.openssl_run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem",
                         "-days", "2", "-subj", "/CN=kelo test root")
        self.openssl_run("req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", "leaf.key", "-out", "leaf.csr",
                         "-subj", "/CN=127.0.0.1")
        with open(self.path("ext"), "w") as f:
            f.write(ip + "\n")
        self.openssl_run("x509", "-req", "-in", "leaf.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
                         "-out", "leaf.pem", "-days", "2", "-extfile", "ext")
        with open(self.path("chain.pem"), "wb") as f:
            f.write(read_bytes(self.path("leaf.pem")) + read_bytes(self.path("ca.pem")))
        return {
            "DEPTH_ZERO_SELF_SIGNED_CERT": ("self.pem", "self.key"),
            "SELF_SIGNED_CERT_IN_CHAIN": ("chain.pem", "leaf.key"),
            "UNABLE_TO_VERIFY_LEAF_SIGNATURE": ("leaf.pem", "leaf.key"),
        }

    def serve(self, chain, key):
        """An HTTPS server on 127.0.0.1 with that chain; its port."""
        import http.server
        import ssl
        import threading

        class Quiet(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                self.send_error(404)

            def log_message(self, *args):
                pass

        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Quiet)
        server.handle_error = lambda request, address: None  # the client gives up in the handshake
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(self.path(chain), self.path(key))
        server.socket = context.wrap_socket(server.socket, server_side=True)
        thread = threading.Thread(target=server.serve_forever, daemon=True)
        thread.start()
        self.addCleanup(server.server_close)
        self.addCleanup(thread.join, 30)
        self.addCleanup(server.shutdown)
        return server.server_address[1]

    def test_untrusted_chains_are_a_skip_with_npms_reason(self):
        for code, (chain, key) in self.certificates().items():
            with self.subTest(code=code):
                port = self.serve(chain, key)
                cache = tempfile.mkdtemp(dir=self.dir.name)
                for f in PEER_FILES:
                    shutil.copyfile(os.path.join(PEER_SOURCE, f), os.path.join(cache, f))
                with open(os.path.join(cache, ".npmrc-empty"), "w"):
                    pass
                env = {k: v for k, v in os.environ.items()
                       if not k.lower().startswith(("npm_config_", "http_proxy", "https_proxy", "no_proxy"))
                       and k not in ("NODE_EXTRA_CA_CERTS", "NODE_TLS_REJECT_UNAUTHORIZED")}
                env.update({
                    "npm_config_registry": f"https://127.0.0.1:{port}/",
                    "npm_config_replace_registry_host": "always",
                    "npm_config_userconfig": os.path.join(cache, ".npmrc-empty"),
                    "npm_config_cache": os.path.join(cache, ".npm"),  # nothing from an earlier install
                    "npm_config_update_notifier": "false",
                })
                # npm's retries are left at their default: finding the registry untrusted must not wait
                # for them.
                start = time.monotonic()
                with self.assertRaises(unittest.SkipTest) as caught:
                    npm_ci(self.npm, cache, env)
                self.assertLess(time.monotonic() - start, 10)
                self.assertIn(SKIP_MARK, str(caught.exception))
                self.assertIn(code, str(caught.exception))
                self.assertFalse(os.path.exists(os.path.join(cache, "node_modules", "@modelcontextprotocol")))


if __name__ == "__main__":
    unittest.main()
