"""Crash and usage reports through the host, to a loopback HTTP server."""
import http.server
import json
import os
import threading

import fixtures
from hostutil import HostTest

KEY = "0123456789abcdef0123456789abcdef"


class Recorder(http.server.BaseHTTPRequestHandler):
    """Keeps the event of every envelope posted to it."""

    def do_POST(self):
        body = self.rfile.read(int(self.headers["Content-Length"]))
        self.server.events.append((self.path, json.loads(body.split(b"\n")[2])))
        self.send_response(200)
        self.end_headers()

    def log_message(self, *args):
        pass


class Reports(HostTest):
    def setUp(self):
        super().setUp()
        self.server = http.server.HTTPServer(("127.0.0.1", 0), Recorder)
        self.server.events = []
        thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        thread.start()
        self.addCleanup(self.server.server_close)
        self.addCleanup(self.server.shutdown)
        fixtures.write_scenes(self.path("images"), range(4))
        self.env = {"HOME": self.tmp,
                    "TARNLOW_REPORT_DSN": "http://%s@127.0.0.1:%d/7" % (KEY, self.server.server_port)}

    def run_reported(self, *options, env=None):
        return self.run_host("run", self.path("images"), self.path("work"), *options,
                             env=dict(self.env, **(env or {})))

    def test_successful_run_sends_one_success_event(self):
        with open(self.path(".token"), "w") as f:
            f.write("host-test-token\n")
        status, out = self.run_reported()
        self.assertEqual(status, 0, out)
        self.assertIn("token is host-test-token\n", out)
        self.assertEqual(len(self.server.events), 1)
        path, event = self.server.events[0]
        self.assertEqual(path, "/api/7/envelope/")
        self.assertEqual((event["logger"], event["level"]), ("Success", "info"))
        self.assertEqual(event["user"]["id"], "host-test-token")
        self.assertEqual(event["contexts"]["data"]["num_images"], 4)
        self.assertNotIn(KEY, out)

    def test_failure_is_sent_when_the_host_exits(self):
        # A failed run leaves the client running; the process's exit flushes it.
        status, _ = self.run_reported("--test-dir", self.path("missing"))
        self.assertEqual(status, 1)
        self.assertEqual([(e["logger"], e["level"]) for _, e in self.server.events], [("Filesystem Error", "error")])

    def test_opt_out_sends_and_records_nothing(self):
        status, _ = self.run_reported("--test-dir", self.path("missing"),
                                      env={"SENTRY_OPT_OUT": "yes", "TARNLOW_REPORT_SPOOL": "1"})
        self.assertEqual(status, 1)
        self.assertEqual(self.server.events, [])
        self.assertFalse(os.path.exists(self.path("work", "tmp", ".__tarnlow-cache__")))
