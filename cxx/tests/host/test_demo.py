"""What scripts/run.sh shows a newcomer: the demo made from sample photos
(here generated ones, with a colour profile libpng warns about) runs without
decoder warnings, and the host's summary counts each pair once and names its
groups."""
import contextlib
import io
import os
import struct
import subprocess
import sys

import fixtures
from hostutil import HOST, PYTHON, REPO, HostTest

SCRIPTS = os.path.join(REPO, "scripts")
sys.path.insert(0, SCRIPTS)
sys.path.insert(0, os.path.dirname(HOST))
import make_demo  # noqa: E402
import tarnlow  # noqa: E402  (the host module, loaded in this process)


def warned_profile():
    """An ICC profile whose header libpng rejects with a warning on every read."""
    profile = bytearray(132)
    struct.pack_into(">I", profile, 0, len(profile))
    profile[12:24] = b"mntrRGB XYZ "
    profile[36:40] = b"acsp"
    struct.pack_into(">I", profile, 64, 0x01000000)  # no such rendering intent
    return bytes(profile)


class Demo(HostTest):
    def test_demo_runs_without_decoder_warnings(self):
        samples = self.path("samples")
        os.makedirs(samples)
        for seed, name in enumerate(make_demo.PHOTOS):
            fixtures.scene(seed).save(os.path.join(samples, name), icc_profile=warned_profile())
        fixtures.write_corrupt(os.path.join(samples, "truncated.jpg"))
        images = self.path("demo", "images")
        subprocess.run([PYTHON, os.path.join(SCRIPTS, "make_demo.py"), samples, images], check=True)
        status, out = self.run_host("run", images, self.path("work"), "--num-threads", 2)
        self.assertEqual(status, 0, out)
        self.assertNotIn("libpng warning", out)

    def test_summary_counts_each_pair_once_and_names_the_groups(self):
        work = self.path("work")
        os.makedirs(work)
        rows = [("a.jpg", "b.jpg"), ("b.jpg", "a.jpg"), ("b.jpg", "c.jpg"), ("c.jpg", "b.jpg"),
                ("d.jpg", "e.jpg"), ("e.jpg", "d.jpg"), ("a.jpg", "a.jpg")]
        with open(os.path.join(work, "similarity.csv"), "w") as f:
            f.write("from,to,distance\r\n")
            for a, b in rows:
                f.write("/photos/%s,/photos/%s,0.950000\r\n" % (a, b))
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            tarnlow.print_summary(work)
        out = out.getvalue()
        self.assertIn("near-duplicate pairs: 3 in 2 groups (similarity.csv)\n"
                      "    (names under /photos)\n"
                      "    a.jpg, b.jpg, c.jpg\n"
                      "    d.jpg, e.jpg\n", out)
