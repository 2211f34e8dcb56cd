#!/usr/bin/python3
"""Host stand-in for libtarnlow.so: loads the library with ctypes and calls
its exports, as a host application would.

    host/tarnlow.py run INPUT WORK_DIR [options]
    host/tarnlow.py search WORK_DIR IMAGE [options]
    host/tarnlow.py vector-search WORK_DIR (--row N | --vector FILE) [options]
    host/tarnlow.py version

It runs with Debian's interpreter (/usr/bin/python3), which has Pillow from
the set-up (python3-pil); another python3 first on PATH may lack it.

search and vector-search load WORK_DIR once (init_search) and query it once;
the results are WORK_DIR/search.csv and search_outliers.csv, and search.csv is
printed. search decodes IMAGE here, in the host, and passes its pixels.

run ends with a short summary of what the run found and where its outputs are
(--quiet leaves it out). version prints the library's version and exits 0.

The exit status is the library's result (a result of -1 exits with 255); a
refusal of the host itself (a missing image or file) is one line on stderr
and status 1. Started with its standard output closed (>&-) it writes
nothing, and its status is still the library's.
"""
import argparse
import array
import csv
import ctypes
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
BUILTIN_MODEL = "UndisclosedTarnlowModel.ort"
# The builds of the library proper that libtarnlow.so loads from its folder.
LIBRARY_BUILDS = ("libtarnlow_x86_64_avx2.so", "libtarnlow_x86_64.so")
SHOWN_GROUPS = 5   # groups of the summary listed by name
SHOWN_NAMES = 6    # names listed per group


class Refusal(Exception):
    """A refusal of the host itself: one line, status 1."""


def library_path():
    """TARNLOW_LIBRARY, else the build folder of this checkout."""
    env = os.environ.get("TARNLOW_LIBRARY")
    if env:
        return env
    build = os.environ.get("TARNLOW_BUILD_DIR", os.path.join(REPO, "build"))
    return os.path.join(build, "lib", "libtarnlow.so")


def default_model(lib_path):
    return os.path.join(os.path.dirname(os.path.abspath(lib_path)), BUILTIN_MODEL)


def load(lib_path=None):
    """Loads the library and declares the exact types of its four exports."""
    lib = ctypes.CDLL(lib_path or library_path())
    c = ctypes
    lib.do_main.restype = c.c_int
    lib.do_main.argtypes = [
        c.c_wchar_p,  # 1 input_dir
        c.c_wchar_p,  # 2 work_dir
        c.c_wchar_p,  # 3 test_dir
        c.c_char_p,   # 4 execution_provider
        c.c_bool,     # 5 verbose
        c.c_int32,    # 6 num_threads
        c.c_uint64,   # 7 num_images
        c.c_char_p,   # 8 kelp_param
        c.c_char_p,   # 9 distance_funcname
        c.c_float,    # 10 threshold
        c.c_float,    # 11 lower_threshold
        c.c_char_p,   # 12 reserved
        c.c_wchar_p,  # 13 model_path
        c.c_bool,     # 14 version_query
        c.c_int32,    # 15 nearest_neighbors_k
        c.c_int32,    # 16 d
        c.c_int32,    # 17 run_mode
        c.c_uint64,   # 18 not read
        c.c_uint64,   # 19 min_offset
        c.c_uint64,   # 20 max_offset
        c.c_char_p,   # 21 nn_index_description
        c.c_char_p,   # 22 nnf_param
        c.c_char_p,   # 23 bounding_box
        c.c_int32,    # 24 BATCH_SIZE
        c.c_int32,    # 25 resume_mode
    ]
    lib.init_search.restype = c.c_int
    lib.init_search.argtypes = [c.c_int, c.c_char_p, c.c_int, c.c_char_p, c.c_int, c.c_char_p, c.c_char_p,
                                c.c_float]
    lib.search.restype = c.c_int
    lib.search.argtypes = [c.POINTER(c.c_ubyte), c.c_uint, c.c_int, c.c_char_p]
    lib.vector_search.restype = c.c_int
    lib.vector_search.argtypes = [c.POINTER(c.c_float), c.c_int, c.c_int, c.c_char_p]
    return lib


def utf8(text):
    return None if text is None else os.fsencode(text)


def run_kelp_param(a):
    """--kelp-param with the run settings that have options of their own appended (they win)."""
    items = [a.kelp_param] if a.kelp_param else []
    if a.run_hierarchical:
        items.append("run_hierarchical=1")
    if a.hierarchical_threshold is not None:
        items.append("hierarchical_threshold=%r" % a.hierarchical_threshold)
    if a.hierarchical_min_nodes is not None:
        items.append("hierarchical_min_nodes=%d" % a.hierarchical_min_nodes)
    if a.run_tree:
        items.append("run_tree=1")
    if a.save_crops:
        items.append("save_crops=1")
    if a.save_thumbnails:
        items.append("save_thumbnails=1")
    items += ["%s=%s" % (key, getattr(a, option)) for option, key in KELP_OPTIONS
              if getattr(a, option, None) is not None]
    return ",".join(items)


# Host options that are kelp_param keys.
KELP_OPTIONS = [("augmentation_type", "augmentation_type"), ("max_augmentations", "max_augmentations"),
                ("augmentation_vert", "augmentation_vert"), ("augmentation_horiz", "augmentation_horiz"),
                ("ocr_lang", "tarnlow_ocr_lang"), ("ocr_no_crop", "tarnlow_ocr_no_crop"),
                ("ocr_min_label_len", "tarnlow_ocr_min_label_len")]


def do_main(lib, a):
    return lib.do_main(
        a.input, a.work_dir, a.test_dir, utf8(a.execution_provider), a.verbose, a.num_threads, a.num_images,
        utf8(run_kelp_param(a)), utf8(a.distance), a.threshold, a.lower_threshold, b"", a.model, a.version, a.k, a.d,
        a.run_mode, 0, a.min_offset, a.max_offset, utf8(a.index), utf8(nnf_param(a)), utf8(a.bounding_box),
        a.batch_size, a.resume)


# Host options that are nnf_param keys.
NNF_OPTIONS = [("num_clusters", "num_clusters"), ("num_em_iter", "num_em_iter"), ("pca", "pca"),
               ("compress", "run_compress")]


def nnf_param(a):
    """--nnf-param with the k-means and compression options appended."""
    items = [a.nnf_param] if a.nnf_param else []
    items += ["%s=%d" % (key, getattr(a, option)) for option, key in NNF_OPTIONS
              if getattr(a, option, None) is not None]
    return ",".join(items)


def add_run_options(p, lib_path):
    p.add_argument("--test-dir", default="", help="test input (default: none)")
    p.add_argument("--execution-provider", default="cpu")
    p.add_argument("--verbose", action="store_true")
    p.add_argument("--num-threads", type=int, default=-1, help="-1 = all hardware threads")
    p.add_argument("--num-images", type=int, default=0, help="0 = all listed images")
    p.add_argument("--kelp-param", default="", help='run settings, e.g. "run_stats=0,max_augmentations=1"')
    p.add_argument("--distance", default=None,
                   help="cosine, euclidean, l1, linf, canberra, braycurtis or jensenshannon (default: the distance "
                        "of the stored index the run reuses, in modes 2, 3 and 4; else cosine)")
    p.add_argument("--threshold", type=float, default=0.85, help="similarity threshold of similarity.csv")
    p.add_argument("--lower-threshold", type=float, default=0.05, help="outlier fraction")
    p.add_argument("--model", default=default_model(lib_path))
    p.add_argument("--k", type=int, default=10, help="neighbours per image")
    p.add_argument("--d", type=int, default=576, help="feature length")
    p.add_argument("--run-mode", type=int, default=0,
                   help="0 features and analysis, 1 features only, 2 analysis of stored features, 3 test images "
                        "searched against a stored run, 4 stored test features searched, 5 k-means from images, "
                        "6 k-means of stored test features against stored centroids")
    p.add_argument("--min-offset", type=int, default=0)
    p.add_argument("--max-offset", type=int, default=0)
    p.add_argument("--index", default="Flat", help="faiss index description")
    p.add_argument("--nnf-param", default="", help="index, k-means and compression settings, key=value,...")
    p.add_argument("--num-clusters", type=int, default=None, help="k-means centroids (nnf_param num_clusters, 100)")
    p.add_argument("--num-em-iter", type=int, default=None, help="k-means iterations (nnf_param num_em_iter, 20)")
    p.add_argument("--pca", type=int, default=None, help="store rows shortened by PCA to this length (0 = off)")
    p.add_argument("--compress", type=int, default=None,
                   help="store rows shortened by averaging groups of this many values (0 = off)")
    p.add_argument("--bounding-box", default="", help='"", "ocr" or "width=..,height=..,row_y=..,col_x=.."')
    p.add_argument("--save-crops", action="store_true",
                   help="write the crop of each box (CSV list boxes or --bounding-box) under crops/, listed in "
                        "atrain_crops.csv")
    p.add_argument("--save-thumbnails", action="store_true",
                   help="write a WebP thumbnail of each image (and crop) under thumbnails/, listed in "
                        "atrain_thumbnails.csv (and atrain_crop_thumbnails.csv)")
    p.add_argument("--batch-size", type=int, default=16)
    p.add_argument("--resume", type=int, default=0)
    p.add_argument("--run-hierarchical", action="store_true",
                   help="mode 0: compare one image per component, files *_hierarchical_*")
    p.add_argument("--hierarchical-threshold", type=float, default=None, help="of --run-hierarchical (0.7)")
    p.add_argument("--hierarchical-min-nodes", type=int, default=None,
                   help="--run-hierarchical leaves out components with fewer than this minus 1 neighbour entries "
                        "(the count of component_info.csv, not images) (2)")
    p.add_argument("--run-tree", action="store_true", help="mode 0: atrain_tree.csv and atrain_cluster_tree.csv")
    p.add_argument("--augmentation-type", type=int, choices=[0, 1], default=None,
                   help="feature rows of shifted copies: 0 roll (cyclic shifts of the model input), 1 patch "
                        "(windows of the model's size)")
    p.add_argument("--max-augmentations", type=int, default=None, help="copies (feature rows) per image")
    p.add_argument("--augmentation-vert", type=float, default=None, help="step between copies in rows (>= 1)")
    p.add_argument("--augmentation-horiz", type=float, default=None, help="step between copies in columns (>= 1)")
    p.add_argument("--ocr-lang", default=None, help='with --bounding-box ocr: paddleocr\'s --lang (e.g. "en")')
    p.add_argument("--ocr-no-crop", type=int, choices=[0, 1], default=None,
                   help="with --bounding-box ocr: 1 lists the text-line crops without writing them")
    p.add_argument("--ocr-min-label-len", type=int, default=None,
                   help="with --bounding-box ocr: shorter texts (in bytes) are dropped (2)")


def add_search_options(p, lib_path):
    p.add_argument("--k", type=int, default=10, help="results per query (above 1)")
    p.add_argument("--d", type=int, default=576, help="feature length of the index")
    p.add_argument("--model", default=default_model(lib_path))
    p.add_argument("--verbose", action="store_true")
    p.add_argument("--kelp-param", default=None, help="run settings applied over the process's")
    p.add_argument("--threshold", type=float, default=0.85, help="similarity threshold of search.csv")
    p.add_argument("--query-name", default=None, help='"from" name of the result rows (default: the query)')


def init_search(lib, a):
    return lib.init_search(a.k, utf8(a.work_dir), a.d, utf8(a.model), int(a.verbose), b"", utf8(a.kelp_param),
                           a.threshold)


def pillow():
    """PIL.Image; without it, says which package to install and exits 2."""
    try:
        from PIL import Image
    except ImportError:
        sys.stderr.write("tarnlow.py: decoding an image needs Pillow, which %s lacks: install Debian's python3-pil "
                         "(apt-get install python3-pil) and run host/tarnlow.py with /usr/bin/python3\n"
                         % sys.executable)
        raise SystemExit(2)
    return Image


def image_pixels(path, width, height, gray, resample):
    """The image decoded and resized here, as the library's pixels: 8-bit BGR
    (or gray) rows of width x height. NEAREST is the resize the library
    itself applies to image files for the built-in and most other models."""
    Image = pillow()
    filters = {"nearest": Image.NEAREST, "bicubic": Image.BICUBIC, "bilinear": Image.BILINEAR}
    if not os.path.isfile(path):
        raise Refusal("no image file %s" % path)
    try:
        with Image.open(path) as opened:
            img = opened.convert("L" if gray else "RGB").resize((width, height), filters[resample])
    except (OSError, ValueError) as e:  # UnidentifiedImageError is an OSError
        raise Refusal("cannot decode the image %s: %s" % (path, e))
    if gray:
        return img.tobytes()
    r, g, b = img.split()
    return Image.merge("RGB", (b, g, r)).tobytes()


def stored_row(work_dir, row, d, features=None):
    """Row `row` of a stored atrain_features.dat (raw float32, d per row)."""
    path = features or os.path.join(work_dir, "atrain_features.dat")
    if not os.path.isfile(path):
        raise Refusal("no stored features %s" % path)
    with open(path, "rb") as f:
        f.seek(row * d * 4)
        data = f.read(d * 4)
    if row < 0 or len(data) != d * 4:
        raise Refusal("%s has no row %d of %d values" % (path, row, d))
    return array.array("f", data)


def vector_file(path):
    """A vector file: raw little-endian float32 values."""
    if not os.path.isfile(path):
        raise Refusal("no vector file %s" % path)
    with open(path, "rb") as f:
        data = f.read()
    values = array.array("f")
    values.frombytes(data[:len(data) - len(data) % 4])
    return values


def print_results(work_dir):
    path = os.path.join(work_dir, "search.csv")
    if os.path.exists(path):
        with open(path, "rb") as f:
            sys.stdout.write(f.read().decode("utf-8", "surrogateescape").replace("\r\n", "\n"))


def run_search(lib, a):
    # Decoded before any work: a missing or broken image is refused here.
    pixels = image_pixels(a.image, a.size, a.size, a.gray, a.resample)
    status = init_search(lib, a)
    if status != 0:
        return status
    buf = (ctypes.c_ubyte * len(pixels)).from_buffer_copy(pixels)
    name = a.query_name if a.query_name is not None else a.image
    status = lib.search(buf, len(pixels), int(a.verbose), utf8(name))
    if status == 0:
        print_results(a.work_dir)
    return status


def run_vector_search(lib, a):
    values = vector_file(a.vector) if a.vector else stored_row(a.work_dir, a.row, a.d, a.features)
    status = init_search(lib, a)
    if status != 0:
        return status
    buf = (ctypes.c_float * len(values))(*values)
    name = a.query_name if a.query_name is not None else "query"
    status = lib.vector_search(buf, len(values), int(a.verbose), utf8(name))
    if status == 0:
        print_results(a.work_dir)
    return status


def csv_rows(path):
    """The rows of a CSV output without its header; None when it is missing."""
    if not os.path.exists(path):
        return None
    with open(path, newline="", encoding="utf-8", errors="surrogateescape") as f:
        return list(csv.reader(f))[1:]


def distinct_pairs(similar):
    """Unordered pairs of different files: similarity.csv lists each pair
    once from each side."""
    return {frozenset(row[:2]) for row in similar if len(row) >= 2 and row[0] != row[1]}


def groups_of(pairs):
    """Files linked by the pairs, largest group first."""
    parent = {}

    def root(x):
        parent.setdefault(x, x)
        while parent[x] != x:
            parent[x] = parent[parent[x]]
            x = parent[x]
        return x

    for a, b in (tuple(p) for p in pairs):
        parent[root(a)] = root(b)
    groups = {}
    for name in parent:
        groups.setdefault(root(name), []).append(name)
    return sorted((sorted(g) for g in groups.values()), key=lambda g: (-len(g), g))


def shown_names(group, base):
    names = [os.path.relpath(n, base) if base else n for n in group[:SHOWN_NAMES]]
    more = len(group) - SHOWN_NAMES
    return ", ".join(names) + (", ... (%d more)" % more if more > 0 else "")


def print_groups(groups):
    try:
        base = os.path.commonpath([n for g in groups for n in g])
    except ValueError:  # absolute and relative names, or none
        base = ""
    if base:
        print("    (names under %s)" % base)
    for g in groups[:SHOWN_GROUPS]:
        print("    %s" % shown_names(g, base))
    if len(groups) > SHOWN_GROUPS:
        print("    ... (%d more groups)" % (len(groups) - SHOWN_GROUPS))


def print_summary(work_dir):
    """Where a run's outputs are and what they hold: images, bad files, pairs
    and groups at the threshold, components."""
    print("outputs in %s" % os.path.abspath(work_dir))
    names = csv_rows(os.path.join(work_dir, "atrain_features.dat.csv"))
    bad = csv_rows(os.path.join(work_dir, "atrain_features.bad.csv"))
    similar = csv_rows(os.path.join(work_dir, "similarity.csv"))
    components = csv_rows(os.path.join(work_dir, "component_info.csv"))
    if names is not None:
        print("  images with features: %d" % len(names))
    if bad is not None:
        print("  bad files:            %d" % len(bad))
    if similar is not None:
        pairs = distinct_pairs(similar)
        groups = groups_of(pairs)
        print("  near-duplicate pairs: %d in %d groups (similarity.csv)" % (len(pairs), len(groups)))
        print_groups(groups)
    if components is not None:
        print("  components:           %d (component_info.csv)" % len(components))


def run(lib, a):
    a.version = False
    status = do_main(lib, a)
    if status == 0 and not a.quiet:
        ctypes.CDLL(None).fflush(None)  # the library's own lines first
        print_summary(a.work_dir)
    return status


def build_loaded(lib_path):
    """Whether libtarnlow.so loaded a build of the library proper: it answers
    1 also when it could load none."""
    folder = os.path.dirname(os.path.realpath(lib_path))  # the loader looks beside its real file
    for name in LIBRARY_BUILDS:
        if not os.path.isfile(os.path.join(folder, name)):  # never opens a FIFO
            continue
        try:
            ctypes.CDLL(os.path.join(folder, name), mode=os.RTLD_NOLOAD | os.RTLD_LOCAL)
            return True
        except OSError:
            pass
    return False


def version(lib, lib_path, p):
    """The library answers the version query with 1 by design; printed, it is
    a success here."""
    a = p.parse_args(["run", "", ""])
    a.version = True
    status = do_main(lib, a)
    return 0 if status == 1 and build_loaded(lib_path) else status


def parser(lib_path):
    p = argparse.ArgumentParser(description="Host stand-in for libtarnlow.so")
    sub = p.add_subparsers(dest="command", required=True)
    run = sub.add_parser("run", help="one batch run (do_main)")
    run.add_argument("input", help="folder, CSV list, archive, video or bucket path")
    run.add_argument("work_dir", help="output folder")
    add_run_options(run, lib_path)
    run.add_argument("--quiet", action="store_true", help="leave out the summary printed at the end")
    search = sub.add_parser("search", help="query a stored work folder with an image (init_search, search)")
    search.add_argument("work_dir", help="folder with nnf.index and atrain_features.dat.csv")
    search.add_argument("image", help="image file, decoded by the host")
    search.add_argument("--size", type=int, default=224, help="the model's input width and height")
    search.add_argument("--gray", action="store_true", help="one-channel model: pass gray pixels")
    search.add_argument("--resample", choices=["nearest", "bicubic", "bilinear"], default="nearest")
    add_search_options(search, lib_path)
    vsearch = sub.add_parser("vector-search", help="query a stored work folder with a feature vector")
    vsearch.add_argument("work_dir", help="folder with nnf.index and atrain_features.dat.csv")
    source = vsearch.add_mutually_exclusive_group(required=True)
    source.add_argument("--row", type=int, help="row of a stored atrain_features.dat")
    source.add_argument("--vector", help="file of raw float32 values")
    vsearch.add_argument("--features", default=None, help="the stored features for --row (default: WORK_DIR's)")
    add_search_options(vsearch, lib_path)
    sub.add_parser("version", help="print the library's version")
    return p


def exit_status(result):
    return result & 0xFF


def main(argv=None):
    lib_path = library_path()
    p = parser(lib_path)
    args = p.parse_args(argv)
    try:
        try:
            lib = load(lib_path)
        except OSError as e:
            raise Refusal("cannot load the library: %s (scripts/setup.sh builds it; TARNLOW_LIBRARY names another)"
                          % e)
        if args.command == "search":
            return exit_status(run_search(lib, args))
        if args.command == "vector-search":
            return exit_status(run_vector_search(lib, args))
        if args.command == "version":
            return exit_status(version(lib, lib_path, p))
        return exit_status(run(lib, args))
    except Refusal as e:
        sys.stdout.flush()
        sys.stderr.write("tarnlow.py: %s\n" % e)
        return 1


def standard_streams_opened():
    """A standard stream the host was started without (... >&-) becomes
    /dev/null before the library is loaded: the library prints its log on
    descriptor 1, and a file it opened would otherwise take that number and
    receive the lines. What Python made of a closed stream (None) writes
    nothing."""
    for fd in (0, 1, 2):
        try:
            os.fstat(fd)
        except OSError:
            null = os.open(os.devnull, os.O_RDWR)  # the lowest free number: this one
            if null != fd:
                os.dup2(null, fd)
                os.close(null)
    for name in ("stdout", "stderr"):
        if getattr(sys, name) is None:
            setattr(sys, name, open(os.devnull, "w"))


def main_on_a_pipe():
    """Ends like any Unix writer whose reader went away (... | head): status
    141, without a traceback; the reader had all it asked for. A stream that
    was closed from the start writes nothing, and the status stays the
    library's."""
    standard_streams_opened()
    try:
        try:
            status = main()
        except SystemExit as e:  # argparse's --help and usage errors: their text is still buffered
            status = e.code
        sys.stdout.flush()
        return status
    except BrokenPipeError:
        # Further writes, interpreter shutdown's flush included, go nowhere.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 128 + 13


if __name__ == "__main__":
    sys.exit(main_on_a_pipe())
