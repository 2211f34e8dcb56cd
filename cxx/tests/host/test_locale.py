"""A host that set its locale with setlocale(LC_ALL, "") under a
comma-decimal locale (de_DE, fr_FR) or Turkish (tr_TR, whose "I" lowers to
a dotless i): the library reads its settings, and writes every number of
its lists and its log, with a ".", and matches extensions and keys as
always. The locales are generated with localedef into a private LOCPATH."""
import concurrent.futures
import os
import re
import shutil
import subprocess
import tempfile
import unittest

import fixtures
from hostutil import HOST, PYTHON, HostTest, csv_file, read

# The host stand-in, after setlocale(LC_ALL, "") as a C host calls it; it
# refuses to run when the locale did not take (status 3), so that a passing
# test is one that ran under it.
LOCALE_HOST = """
import ctypes, sys
sys.path.insert(0, sys.argv[1])
import tarnlow
libc = ctypes.CDLL(None)
libc.setlocale.restype = ctypes.c_char_p
libc.setlocale.argtypes = [ctypes.c_int, ctypes.c_char_p]
if libc.setlocale(6, b"") is None:  # LC_ALL
    sys.exit(3)
buf = ctypes.create_string_buffer(16)
libc.snprintf(buf, 16, b"%.1f", ctypes.c_double(0.5))
if buf.value != b"0,5":
    sys.exit(3)
sys.exit(tarnlow.main(sys.argv[2:]))
"""

LOCALES = ("de_DE", "fr_FR", "tr_TR")


def generate_locales(folder):
    """Each of LOCALES as NAME.UTF-8 under `folder` (a LOCPATH), built side by
    side where missing; another test's, found made, is kept."""
    os.makedirs(folder, exist_ok=True)

    def build(name):
        made = os.path.join(folder, name + ".UTF-8")
        if os.path.isdir(made):
            return
        part = os.path.join(folder, ".part-%d-%s" % (os.getpid(), name))
        subprocess.run(["localedef", "-i", name, "-f", "UTF-8", part], check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.PIPE, timeout=300)
        try:
            os.rename(part, made)
        except OSError:  # made meanwhile
            shutil.rmtree(part, True)
    with concurrent.futures.ThreadPoolExecutor(len(LOCALES)) as pool:
        list(pool.map(build, LOCALES))


PILLOW_FORMATS = {".TIF": "TIFF", ".GIF": "GIF"}


def numbers(row):
    return [float(v) for v in row]


class CommaLocales(HostTest):
    @classmethod
    def setUpClass(cls):
        build = os.environ.get("TARNLOW_BUILD_DIR")
        cls.locales = os.path.join(build, "test_locales") if build else tempfile.mkdtemp(prefix="tarnlow_locales_")
        generate_locales(cls.locales)
        if not build:
            cls.addClassCleanup(shutil.rmtree, cls.locales, True)

    def run_in(self, locale, *args):
        env = dict(os.environ, LOCPATH=self.locales, LC_ALL=locale + ".UTF-8")
        p = subprocess.run([PYTHON, "-c", LOCALE_HOST, os.path.dirname(HOST)] + [str(a) for a in args],
                           cwd=self.tmp, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=600)
        out = p.stdout.decode("utf-8", "surrogateescape")
        self.assertNotEqual(p.returncode, 3, "the locale %s did not take: %s" % (locale, out))
        return p.returncode, out

    def test_settings_lists_and_log_keep_their_decimal_point(self):
        images = self.path("images")
        originals = fixtures.write_scenes(images, range(6))
        fixtures.write_twin(originals[0], os.path.join(images, "twins"), 0)
        for locale in LOCALES:
            with self.subTest(locale):
                work = self.path("work_" + locale)
                status, out = self.run_in(locale, "run", images, work, "--num-threads", 2, "--threshold", 0.5,
                                          "--kelp-param", "ccthreshold=0.9|0.95,hierarchical_threshold=0.5",
                                          "--run-hierarchical")
                self.assertEqual(status, 0, out)
                similar = csv_file(os.path.join(work, "similarity.csv"))
                self.assertEqual(similar[0], ["from", "to", "distance"])
                self.assertTrue(similar[1:], out)
                for row in similar[1:]:
                    self.assertEqual(len(row), 3, row)
                    self.assertGreater(float(row[2]), 0.5, row)
                lists = [n for n in os.listdir(work) if n.endswith(".csv")]
                self.assertIn("connected_components_0.950000.csv", lists)
                for name in lists:
                    rows = csv_file(os.path.join(work, name))
                    for row in rows[1:]:
                        self.assertEqual(len(row), len(rows[0]), (name, row))
                stats = csv_file(os.path.join(work, "atrain_stats.csv"))
                numbers(stats[1][2:])
                self.assertFalse([n for n in os.listdir(work) if "," in n], os.listdir(work))
                log = read(os.path.join(work, "error.msg"))
                self.assertIn("(d>0.990)", log)
                self.assertIsNone(re.search(r"\d,\d", log), log)
                self.assertIsNone(re.search(r"\d,\d", out), out)

    def test_turkish_case_rules_leave_extensions_and_keys_alone(self):
        images = self.path("images")
        scenes = fixtures.write_scenes(images, range(4))
        upper = []
        for scene, extension in zip(scenes, (".TIF", ".GIF", ".HEIF", ".HEIC")):
            upper.append(os.path.splitext(scene)[0] + extension)
            if extension in PILLOW_FORMATS:
                fixtures.scene(len(upper) + 10).save(upper[-1], format=PILLOW_FORMATS[extension])
            else:  # decoded by libheif, chosen by the name's extension
                png = self.path("heif.png")
                fixtures.scene(len(upper) + 10).save(png)
                subprocess.run(["heif-enc", "-q", "90", png, "-o", upper[-1]], check=True, stdout=subprocess.DEVNULL)
        for locale in ("tr_TR", "de_DE"):
            with self.subTest(locale):
                work = self.path("work_" + locale)
                status, out = self.run_in(locale, "run", images, work, "--num-threads", 2, "--run-mode", 1,
                                          "--kelp-param", "run_stats=1,MIN_FEATURE_ALLOWED_VAL=-100000")
                self.assertEqual(status, 0, out)
                listed = [row[1] for row in csv_file(os.path.join(work, "atrain_features.dat.csv"))[1:]]
                self.assertEqual(sorted(listed), sorted(scenes + upper), out)
                self.assertEqual(csv_file(os.path.join(work, "atrain_features.bad.csv"))[1:], [], out)


if __name__ == "__main__":
    unittest.main()
