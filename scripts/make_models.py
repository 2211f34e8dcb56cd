#!/usr/bin/python3
"""Writes the built-in model and the test models as ONNX files.

    /usr/bin/python3 scripts/make_models.py OUT_DIR

Needs Debian's python3-onnx and python3-numpy (hence /usr/bin/python3). The
build converts OUT_DIR/UndisclosedTarnlowModel.onnx into the runtime's own
format beside the library; the other files are fixtures of the tests.

The built-in model is a fixed image descriptor, not a trained network: no
weights are learnt, the few constants below are set by hand. Input "image",
NHWC 1 x 224 x 224 x 3, RGB values 0..255. Output "features", 1 x 576, every
value >= 0 (so no two images have a negative cosine):

  1. The image is averaged over blocks of 8 x 8 pixels (a 28 x 28 grid) and
     each block mean becomes luma Y = 0.299 R + 0.587 G + 0.114 B and the
     colour differences B - Y and R - Y. Both steps are linear: a sum over the
     8 rows of each block, then one small matrix product per block. Everything
     after works on the 28 x 28 grid, which keeps a run at a small fraction
     of decoding one JPEG photo.
  2. Three more channels are the edge strengths of the block luma: the
     absolute Sobel responses |d/dx| and |d/dy| on the 28 x 28 grid (3 x 3
     kernels divided by 8, so they read as luma change per block; edge
     blocks repeated at the border) and the diagonal balance |d/dx + d/dy| -
     |d/dx - d/dy| (over the root of 2), which tells edges rising to the
     right from edges falling to the right. Taken on block means they
     measure the picture's shapes, not the camera noise or JPEG artefacts of
     single pixels; apart, they tell stripes from grids and keep the
     horizontal edges of a caption band at a lower weight.
  3. Each channel is averaged over three grids of overlapping square cells
     (LEVELS): 5 x 5 cells of 8 x 8 blocks, 4 x 4 cells of 7 x 7 blocks and
     3 x 3 cells of 10 x 10 blocks, each grid centred on the image. The fine grid tells pictures apart; the
     coarse ones still match when a crop has moved and enlarged the content.
  4. Every grid has a Gaussian window over its cells (sigma a fraction of the
     half width): the border, which a crop removes and a caption covers
     first, counts less. Per grid and channel, the cells are centred on their
     window-weighted mean, divided by their window-weighted root-mean-square
     plus CONTRAST_FLOOR (a brightness or colour cast and a contrast change
     drop out; noise of an almost flat image is not blown up) and limited to
     +-CELL_LIMIT (a caption or a new border changes a few cells a lot and
     should not outweigh the rest).
  5. Channel weights (CHANNEL_WEIGHTS): the colour differences count 0.6, so a
     grayscale copy, which has none, stays close to its colour original;
     vertical edges and the diagonal balance count three times as much as
     horizontal ones, which a caption band or a letterbox adds.
  6. Mirror invariance: for each pair of mirrored cells a and b (same row,
     columns j and n - 1 - j) the descriptor keeps the even part (a + b) / 2
     and the size of the odd part |a - b| / 2, each scaled by the root of its
     cell's window; a horizontally mirrored copy gives the same values. A
     mirror image negates the diagonal balance, so that channel keeps the
     odd part (a - b) / 2 and the size of the even part |a + b| / 2 instead.
  7. The signed parts are stored as their positive and their negative part
     (max(e, 0), max(-e, 0)), so every value is >= 0 while two images still
     differ where those parts have opposite signs.
  8. The grids are weighted by LEVEL_WEIGHTS; their 466 values are scaled to
     unit length (softened by LENGTH_FLOOR), one constant value follows, then
     109 zeros, and the 576 values are scaled to unit length. The constant
     maps every cosine c of the grid values to (c + s) / (1 + s), s = its
     square: the cosine SEPARATION, placed on the calibration set's tuning
     part, becomes the library's default threshold 0.85,
     and a uniform image gives a non-zero vector (the same one for every
     uniform gray image). The order of the cosines is (but for the floor)
     the grid values' own.

The grids and weights were tuned on the copies set of bench/bench_copies.py
(sample photographs of Debian packages with copies people make: JPEG quality
30-75, half and quarter size, 10 % and 20 % border crops, +30 % contrast,
+20 % brightness, 3 degree rotation, blur, grayscale, a band of text, a
mirror image), the diagonal channel, the edge weights and SEPARATION on the
tuning part of the calibration set (scripts/make_calibration.sh: real
photographs of Debian packages with the same kinds of copies); docs/model.md
gives the precision and recall at the library's default threshold on its
held-out part.
"""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 13
BUILTIN_NAME = "UndisclosedTarnlowModel.onnx"
BUILTIN_SIZE = 224
BLOCK = 8  # pixels per block side
BLOCKS = BUILTIN_SIZE // BLOCK  # 28 blocks per side
# (cell side in blocks, stride in blocks, Gaussian window sigma)
LEVELS = [(8, 5, 0.75), (7, 7, 0.65), (10, 8, 0.3)]
LEVEL_WEIGHTS = [1.0, 0.57, 0.57]
# Y, B - Y, R - Y, vertical edges |d/dx|, horizontal edges |d/dy|, diagonal
# balance |d(x+y)| - |d(x-y)|
CHANNEL_WEIGHTS = [1.0, 0.6, 0.6, 1.6, 0.5, 1.6]
CONTRAST_FLOOR = 1.0
CELL_LIMIT = 3.0
# Cosine of the grid values that moves to the library's default threshold:
# on the tuning part of the calibration set a little below the highest at
# which 97 % of the copies and 90 % of every kind still score at least the
# default (0.83).
SEPARATION = 0.82
DEFAULT_THRESHOLD = 0.85
# Grid values are scaled to unit length, softened by this floor: a nearly
# uniform image (noise only, length about 0.02 against about 1.2 for a photo)
# keeps short values and so stays alike to other uniform images.
LENGTH_FLOOR = 0.1
FEATURE_LENGTH = 576


class Graph:
    """Collects nodes and constants of one graph."""

    def __init__(self):
        self.nodes = []
        self.initializers = []
        self.count = 0

    def const(self, value, dtype=np.float32):
        self.count += 1
        name = "c%d" % self.count
        self.initializers.append(numpy_helper.from_array(np.asarray(value, dtype=dtype), name))
        return name

    def op(self, op_type, inputs, outputs=1, **attrs):
        self.count += 1
        names = ["t%d_%d" % (self.count, i) for i in range(outputs)] if isinstance(outputs, int) else outputs
        self.nodes.append(helper.make_node(op_type, inputs, names, **attrs))
        return names[0] if len(names) == 1 else names

    def save(self, path, inputs, outputs, name):
        graph = helper.make_graph(self.nodes, name, inputs, outputs, self.initializers)
        model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)],
                                  producer_name="tarnlow make_models")
        model.ir_version = 8
        onnx.checker.check_model(model)
        onnx.save(model, path)


def tensor(name, shape):
    return helper.make_tensor_value_info(name, TensorProto.FLOAT, shape)


def level_matrices(cell, stride, sigma):
    """One grid of n x n cells: its row (or column) pooling [28, n], its window
    over the cells [n * n] (summing to 1), and the mirror fold of its cells
    into the even parts E, -E [n * n, 2 * n * ceil(n / 2)] and the odd parts
    O [n * n, n * floor(n / 2)], each scaled by the root of its cell's window."""
    n = (BLOCKS - cell) // stride + 1
    first = (BLOCKS - (n - 1) * stride - cell) // 2  # centred: mirrored cells are mirror images
    assert 2 * first + (n - 1) * stride + cell == BLOCKS
    pool = np.zeros((BLOCKS, n), np.float64)
    for i in range(n):
        pool[first + i * stride:first + i * stride + cell, i] = 1.0 / cell
    t = (np.arange(n) - (n - 1) / 2) / max(1.0, (n - 1) / 2)
    window = np.exp(-0.5 * (t[:, None] ** 2 + t[None, :] ** 2) / sigma ** 2) if sigma else np.ones((n, n))
    root = np.sqrt(window / window.sum()).ravel()
    window = (window / window.sum()).ravel()
    even_n, odd_n = (n + 1) // 2, n // 2
    even = np.zeros((n * n, 2 * n * even_n), np.float64)
    odd = np.zeros((n * n, n * odd_n), np.float64)
    for i in range(n):
        for j in range(even_n):
            a, b = i * n + j, i * n + n - 1 - j  # mirrored cells (a == b on an odd grid's middle column)
            for col, sign in ((i * even_n + j, 1), (n * even_n + i * even_n + j, -1)):
                even[a, col] += sign * 0.5 * root[a]
                even[b, col] += sign * 0.5 * root[b]
        for j in range(odd_n):
            a, b = i * n + j, i * n + n - 1 - j
            odd[a, i * odd_n + j] = 0.5 * root[a]
            odd[b, i * odd_n + j] = -0.5 * root[b]
    return n, pool, window, even, odd


def block_diagonal(blocks):
    out = np.zeros((sum(b.shape[0] for b in blocks), sum(b.shape[1] for b in blocks)), np.float64)
    r = c = 0
    for b in blocks:
        out[r:r + b.shape[0], c:c + b.shape[1]] = b
        r, c = r + b.shape[0], c + b.shape[1]
    return out


def builtin_model(path):
    g = Graph()
    to_yuv = np.array([[0.299, 0.587, 0.114],
                       [-0.299, -0.587, 0.886],
                       [0.701, -0.587, -0.114]], np.float32)
    # The 8 rows of each block row are summed, [28, 8, 224 * 3] -> [28, 224 * 3]
    # (one pass over the input, along memory); then each block's 8 column sums
    # (24 values) times the block average of the colour transform:
    # [28 * 28, 24] x [24, 3].
    block_weights = np.kron(np.ones((BLOCK, 1), np.float32) / (BLOCK * BLOCK), to_yuv.T)
    rows = g.op("Reshape", ["image", g.const([BLOCKS, BLOCK, BUILTIN_SIZE * 3], np.int64)])
    summed = g.op("ReduceSum", [rows, g.const([1], np.int64)], keepdims=0)
    columns = g.op("Reshape", [summed, g.const([BLOCKS * BLOCKS, BLOCK * 3], np.int64)])
    mixed = g.op("MatMul", [columns, g.const(block_weights)])
    blocks = g.op("Reshape", [mixed, g.const([1, BLOCKS, BLOCKS, 3], np.int64)])
    yuv = g.op("Transpose", [blocks], perm=[0, 3, 1, 2])
    luma = g.op("Slice", [yuv, g.const([0], np.int64), g.const([1], np.int64), g.const([1], np.int64)])
    padded = g.op("Pad", [luma, g.const([0, 0, 1, 1, 0, 0, 1, 1], np.int64)], mode="edge")
    dx = np.array([[-1, 0, 1], [-2, 0, 2], [-1, 0, 1]], np.float32) / 8
    dy = dx.T
    sobel = np.stack([dx, dy, (dx + dy) / np.sqrt(2), (dx - dy) / np.sqrt(2)])[:, None]
    strengths = g.op("Abs", [g.op("Conv", [padded, g.const(sobel)])])
    # |d/dx|, |d/dy| and the diagonal balance |d(x+y)| - |d(x-y)|, which a
    # mirror image turns into its negative.
    mix = np.array([[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 1, -1]], np.float32)[:, :, None, None]
    edges = g.op("Conv", [strengths, g.const(mix)])
    channels = g.op("Concat", [yuv, edges], axis=1)  # [1, 6, 28, 28]

    levels = [level_matrices(*level) for level in LEVELS]
    # Cells of every grid, pooled along rows then columns: [5, 28 (y), 28 (x)]
    # x [28, sum n] -> [5, sum n (j), 28 (y)] x [28, sum n] -> [5, j, i]; each
    # grid uses its own diagonal block (the rows of `select`, cell (i, j) at
    # j * sum n + i).
    pool = np.hstack([lv[1] for lv in levels])
    total = pool.shape[1]
    select = np.zeros((total * total, sum(lv[0] ** 2 for lv in levels)), np.float64)
    first = col = 0
    for n, *_ in levels:
        for i in range(n):
            for j in range(n):
                select[(first + j) * total + first + i, col + i * n + j] = 1.0
        first, col = first + n, col + n * n
    count = len(CHANNEL_WEIGHTS)
    by_columns = g.op("MatMul", [g.op("Reshape", [channels, g.const([count, BLOCKS, BLOCKS], np.int64)]),
                                 g.const(pool)])
    grid = g.op("MatMul", [g.op("Transpose", [by_columns], perm=[0, 2, 1]), g.const(pool)])
    flat_grid = g.op("Reshape", [grid, g.const([count, total * total], np.int64)])
    # Per grid and channel: the window-weighted mean, spread back over its cells.
    means = block_diagonal([lv[2][:, None] for lv in levels])  # [cells, grids]
    spread = block_diagonal([np.ones((1, lv[0] ** 2)) for lv in levels])  # [grids, cells]
    centred = g.op("MatMul", [flat_grid, g.const(select @ (np.eye(means.shape[0]) - means @ spread))])
    variance = g.op("MatMul", [g.op("Mul", [centred, centred]), g.const(means)])
    scale = g.op("Reciprocal", [g.op("Add", [g.op("Sqrt", [variance]), g.const(CONTRAST_FLOOR)])])
    scaled = g.op("Mul", [centred, g.op("MatMul", [scale, g.const(spread)])])
    limited = g.op("Clip", [scaled, g.const(-CELL_LIMIT), g.const(CELL_LIMIT)])
    even = block_diagonal([lv[3] * w for lv, w in zip(levels, LEVEL_WEIGHTS)])
    odd = block_diagonal([lv[4] * w for lv, w in zip(levels, LEVEL_WEIGHTS)])
    weights = np.array(CHANNEL_WEIGHTS, np.float32).reshape(count, 1)
    mirrored = [g.op("Slice", [limited, g.const([first], np.int64), g.const([last], np.int64), g.const([0], np.int64)])
                for first, last in ((0, count - 1), (count - 1, count))]
    # A channel that a mirror image keeps folds into its even part (signed,
    # so split) and the size of its odd part; the diagonal balance, which a
    # mirror image negates, the other way round.
    symmetric = g.op("Concat", [g.op("Relu", [g.op("MatMul", [mirrored[0], g.const(even)])]),
                                g.op("Abs", [g.op("MatMul", [mirrored[0], g.const(odd)])])], axis=1)
    odd_signed = np.hstack([odd, -odd])
    even_signed = block_diagonal([lv[3][:, :lv[3].shape[1] // 2] * w for lv, w in zip(levels, LEVEL_WEIGHTS)])
    antisymmetric = g.op("Concat", [g.op("Relu", [g.op("MatMul", [mirrored[1], g.const(odd_signed)])]),
                                    g.op("Abs", [g.op("MatMul", [mirrored[1], g.const(even_signed)])])], axis=1)
    flat = g.op("Concat", [
        g.op("Reshape", [g.op("Mul", [symmetric, g.const(weights[:-1])]), g.const([1, -1], np.int64)]),
        g.op("Reshape", [g.op("Mul", [antisymmetric, g.const(weights[-1:])]), g.const([1, -1], np.int64)])], axis=1)
    values = (count - 1) * (even.shape[1] + odd.shape[1]) + odd_signed.shape[1] + even_signed.shape[1]
    # (Almost) unit length plus one constant value sqrt(share): every
    # cosine c becomes (c + share) / (1 + share), SEPARATION lands on
    # DEFAULT_THRESHOLD and a uniform image (no grid values) still has a
    # direction.
    share = (DEFAULT_THRESHOLD - SEPARATION) / (1.0 - DEFAULT_THRESHOLD)
    tail = FEATURE_LENGTH - values
    length = g.op("Sqrt", [g.op("Add", [g.op("ReduceSumSquare", [flat], axes=[1], keepdims=1),
                                        g.const(LENGTH_FLOOR ** 2)])])
    unit = g.op("Div", [flat, length])
    constant = np.zeros((1, tail), np.float32)
    constant[0, 0] = np.sqrt(share)
    full = g.op("Concat", [unit, g.const(constant)], axis=1)
    # In double: a float sum of 576 squares is off by some 1e-6, which a
    # vector's cosine with itself would show (so is a float sum of many equal
    # small squares, hence one constant value rather than a tail of them).
    precise = g.op("Cast", [full], to=TensorProto.DOUBLE)
    norm = g.op("Sqrt", [g.op("ReduceSumSquare", [precise], axes=[1], keepdims=1)])
    g.op("Cast", [g.op("Div", [precise, norm])], outputs=["features"], to=TensorProto.FLOAT)
    g.save(path, [tensor("image", [1, BUILTIN_SIZE, BUILTIN_SIZE, 3])], [tensor("features", [1, FEATURE_LENGTH])],
           "tarnlow_builtin_descriptor")


def feature_graph(g, x, shape, nhwc, length, rng):
    """A fixed projection of a 4 x 4 grid of channel means: output [N, length]."""
    if nhwc:
        x = g.op("Transpose", [x], perm=[0, 3, 1, 2])
        channels, height, width = shape[3], shape[1], shape[2]
    else:
        channels, height, width = shape[1], shape[2], shape[3]
    pooled = g.op("AveragePool", [x], kernel_shape=[height // 4, width // 4], strides=[height // 4, width // 4])
    flat = g.op("Flatten", [pooled], axis=1)
    weights = rng.uniform(-1, 1, (channels * 16, length)).astype(np.float32) / 64
    bias = rng.uniform(-1, 1, length).astype(np.float32)
    return g.op("Add", [g.op("MatMul", [flat, g.const(weights)]), g.const(bias)])


def feature_model(path, shape, length, nhwc=False, rng=None, output_shape=None):
    g = Graph()
    out = feature_graph(g, "input", shape, nhwc, length, rng)
    g.op("Identity", [out], outputs=["output"])
    g.save(path, [tensor("input", shape)], [tensor("output", output_shape or [shape[0], length])], "feature")


def pooled_model(path, channels, kernel):
    """Exact cell means of the input, [batch, channels, 96, 96] -> [batch, 576]:
    a black image gives a zero row, a white one 255 in every value."""
    g = Graph()
    pooled = g.op("AveragePool", ["input"], kernel_shape=kernel, strides=kernel)
    g.op("Flatten", [pooled], outputs=["output"], axis=1)
    g.save(path, [tensor("input", ["batch", channels, 96, 96])], [tensor("output", ["batch", FEATURE_LENGTH])],
           "pooled")


def rank3_model(path, rng):
    g = Graph()
    rows = g.op("ReduceMean", ["input"], axes=[2], keepdims=0)
    weights = rng.uniform(-1, 1, (224, FEATURE_LENGTH)).astype(np.float32)
    g.op("MatMul", [rows, g.const(weights)], outputs=["output"])
    g.save(path, [tensor("input", [1, 224, 224])], [tensor("output", [1, FEATURE_LENGTH])], "rank3")


def output_rank3_model(path, rng):
    g = Graph()
    out = feature_graph(g, "input", [1, 3, 224, 224], False, FEATURE_LENGTH, rng)
    g.op("Unsqueeze", [out, g.const([2], np.int64)], outputs=["output"])
    g.save(path, [tensor("input", [1, 3, 224, 224])], [tensor("output", [1, FEATURE_LENGTH, 1])], "output_rank3")


def two_output_model(path, rng):
    g = Graph()
    out = feature_graph(g, "input", [1, 3, 224, 224], False, FEATURE_LENGTH, rng)
    g.op("Identity", [out], outputs=["output"])
    g.op("Neg", [out], outputs=["extra"])
    g.save(path, [tensor("input", [1, 3, 224, 224])],
           [tensor("output", [1, FEATURE_LENGTH]), tensor("extra", [1, FEATURE_LENGTH])], "two_outputs")


def broadcast_model(path, input_name, input_shape, outputs):
    """Every output is the input's mean (scaled to 0..1) spread over its shape."""
    g = Graph()
    level = g.op("Div", [g.op("ReduceMean", [input_name], keepdims=1), g.const(255.0)])
    level = g.op("Reshape", [level, g.const([1], np.int64)])
    for name, shape in outputs:
        g.op("Expand", [level, g.const(shape, np.int64)], outputs=[name])
    g.save(path, [tensor(input_name, input_shape)], [tensor(n, s) for n, s in outputs], "broadcast")


def nonfinite_model(path):
    """[1, 128, 96, 3] -> [1, 576], every value m / m + 1 / (m - 255) with m the input's mean: NaN for a black
    image (0 / 0), infinity for a white one (1 / 0), finite for any other."""
    g = Graph()
    level = g.op("ReduceMean", ["input"], keepdims=1)
    value = g.op("Add", [g.op("Div", [level, level]),
                         g.op("Div", [g.const(1.0), g.op("Sub", [level, g.const(255.0)])])])
    value = g.op("Reshape", [value, g.const([1], np.int64)])
    g.op("Expand", [value, g.const([1, FEATURE_LENGTH], np.int64)], outputs=["output"])
    g.save(path, [tensor("input", [1, 128, 96, 3])], [tensor("output", [1, FEATURE_LENGTH])], "nonfinite")


def test_models(out_dir):
    rng = np.random.default_rng(5)
    p = lambda name: os.path.join(out_dir, name)
    written = []

    def add(name, make, *args, **kwargs):
        make(p(name), *args, **kwargs)
        written.append(name)

    # Models that open.
    add("plain_nchw.onnx", feature_model, ["batch", 3, 256, 192], FEATURE_LENGTH, rng=rng)
    add("gray_nchw.onnx", feature_model, [1, 1, 64, 64], FEATURE_LENGTH, rng=rng)
    add("plain_nhwc.onnx", feature_model, [1, 128, 96, 3], FEATURE_LENGTH, nhwc=True, rng=rng)
    add("visual14.onnx", feature_model, [1, 3, 224, 224], FEATURE_LENGTH, rng=rng)
    add("dinov2_vits14.onnx", feature_model, ["batch", 3, 224, 224], 384, rng=rng)
    add("dinov2_vitb14_reg.onnx", feature_model, ["batch", 3, 224, 224], 768, rng=rng)
    add("pooled_nchw.onnx", pooled_model, 3, [4, 12])
    add("pooled_gray_nchw.onnx", pooled_model, 1, [4, 4])
    add("nonfinite_nhwc.onnx", nonfinite_model)
    add("version-RFB-320.onnx", broadcast_model, "input", [1, 3, 240, 320],
        [("scores", [1, 17640, 2]), ("boxes", [1, 17640, 4])])
    add("yolov5s.onnx", broadcast_model, "images", [1, 3, 640, 640],
        [("output0", [1, 25200, 85]), ("output1", [1, 3, 8, 8, 85]), ("output2", [1, 3, 4, 4, 85]),
         ("output3", [1, 3, 2, 2, 85])])
    # Models that are refused.
    add("rank3_input.onnx", rank3_model, rng)
    add("nhwc_2_channels.onnx", feature_model, [1, 300, 300, 2], FEATURE_LENGTH, nhwc=True, rng=rng)
    add("UndisclosedTarnlowModel_320.onnx", feature_model, [1, 320, 320, 3], FEATURE_LENGTH, nhwc=True, rng=rng)
    add("two_outputs.onnx", two_output_model, rng)
    add("output_rank3.onnx", output_rank3_model, rng)
    with open(p("not_a_model.onnx"), "w") as f:
        f.write("This text is not an ONNX model.\n")
    written.append("not_a_model.onnx")
    return written


def main(argv):
    if len(argv) != 2:
        sys.stderr.write("usage: make_models.py OUT_DIR\n")
        return 2
    out_dir = argv[1]
    os.makedirs(out_dir, exist_ok=True)
    builtin_model(os.path.join(out_dir, BUILTIN_NAME))
    written = [BUILTIN_NAME] + test_models(out_dir)
    # Written last: the build's marker that every model above is complete.
    with open(os.path.join(out_dir, "MANIFEST.txt"), "w") as f:
        f.write("".join(name + "\n" for name in written))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
