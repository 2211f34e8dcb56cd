"""A real S3 server for the bucket tests: npm's s3rver, which scripts/setup.sh
installs into .cache/, started on a free loopback port and stopped again.

The credentials s3rver accepts are handed to the child processes only (the
aws client here, the host in the tests), never set in this process."""
import os
import socket
import subprocess
import tempfile
import time

from hostutil import REPO

S3RVER = os.path.join(REPO, ".cache", "s3rver", "node_modules", ".bin", "s3rver")
# Debian's client, the one scripts/setup.sh installs.
AWS = "/usr/bin/aws"
START_SECONDS = 60


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def client_env(endpoint, **extra):
    """The environment of a child that talks to the server: s3rver's only key,
    no user configuration, Debian's aws first on PATH."""
    env = dict(os.environ)
    env.update({
        "AWS_ACCESS_KEY_ID": "S3RVER",
        "AWS_SECRET_ACCESS_KEY": "S3RVER",
        "AWS_DEFAULT_REGION": "us-east-1",
        "AWS_EC2_METADATA_DISABLED": "true",
        "AWS_CONFIG_FILE": "/dev/null",
        "AWS_SHARED_CREDENTIALS_FILE": "/dev/null",
        "AWS_PAGER": "",
        "TARNLOW_S3_ENDPOINT_URL": endpoint,
        "PATH": os.path.dirname(AWS) + os.pathsep + os.environ.get("PATH", ""),
    })
    env.update(extra)
    return env


class S3Server:
    """s3rver on 127.0.0.1 with the given (empty) buckets, its data in a
    temporary folder."""

    def __init__(self, buckets):
        if not os.access(S3RVER, os.X_OK):
            raise AssertionError("s3rver is missing at %s: run scripts/setup.sh (it installs s3rver into .cache/)"
                                 % S3RVER)
        if not os.access(AWS, os.X_OK):
            raise AssertionError("the aws client is missing at %s: run scripts/setup.sh" % AWS)
        self.data = tempfile.TemporaryDirectory(prefix="tarnlow_s3rver_")
        self.port = free_port()
        self.endpoint = "http://127.0.0.1:%d" % self.port
        argv = [S3RVER, "-d", self.data.name, "-a", "127.0.0.1", "-p", str(self.port), "-s"]
        for bucket in buckets:
            argv += ["--configure-bucket", bucket]
        self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE)
        try:
            self._wait_until_listening()
        except BaseException:
            self.stop()
            raise

    def _wait_until_listening(self):
        deadline = time.monotonic() + START_SECONDS
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise AssertionError("s3rver ended at start: %s" % self.proc.stderr.read().decode(errors="replace"))
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                    return
            except OSError:
                time.sleep(0.1)
        raise AssertionError("s3rver did not listen on port %d within %d s" % (self.port, START_SECONDS))

    def env(self, **extra):
        return client_env(self.endpoint, **extra)

    def aws(self, *args):
        """Runs `aws s3 ARGS` against the server; fails the test on an error."""
        p = subprocess.run([AWS, "s3", "--endpoint-url=" + self.endpoint] + list(args), env=self.env(),
                           stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=300)
        if p.returncode != 0:
            raise AssertionError("aws s3 %s failed: %s" % (" ".join(args), p.stdout.decode(errors="replace")))
        return p.stdout.decode("utf-8", "surrogateescape")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stderr.close()
        self.data.cleanup()
