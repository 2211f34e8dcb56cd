#!/usr/bin/python3
"""Writes the built-in model and the test models as ONNX files.

    /usr/bin/python3 scripts/make_models.py OUT_DIR

Needs Debian's python3-onnx and python3-numpy (hence /usr/bin/python3). The
build converts OUT_DIR/UndisclosedTarnlowModel.onnx into the runtime's own
format beside the library; the other files are fixtures of the tests.

The built-in model is a fixed image descriptor, not a trained network: no
weights are learnt, every constant below is chosen by hand. Input "image",
NHWC 1 x 224 x 224 x 3, RGB values 0..255. Output "features", 1 x 576:

  1. The image is averaged over blocks of 8 x 8 pixels (a 28 x 28 grid) and
     each block mean becomes luma Y = 0.299 R + 0.587 G + 0.114 B and the
     colour differences B - Y and R - Y. Both steps are linear: a sum over the
     8 rows of each block, then one small matrix product per block. Everything
     after works on the 28 x 28 grid, which keeps a run at a small fraction
     of decoding one JPEG photo.
  2. A fourth channel is the edge strength of the block luma: the Sobel
     gradient magnitude on the 28 x 28 grid (3 x 3 kernels divided by 8, so
     it reads as luma change per block; edge blocks repeated at the border).
     Taken on block means it measures the picture's shapes, not the camera
     noise or JPEG artefacts of single pixels.
  3. Each channel is averaged over a 12 x 12 grid of overlapping cells of
     6 x 6 blocks (48 x 48 pixels) with a stride of 2 blocks (16 pixels;
     cells start at 0, 16, ..., 176): the overlap keeps the vector stable when
     the picture shifts by a few pixels, as a cropped border does.
  4. Each channel is centred on its own mean over the 144 cells (a brightness
     or colour cast over the whole image drops out), then all four are divided
     by their common root-mean-square plus CONTRAST_FLOOR (a brightness scale
     drops out; noise of an almost flat image is not blown up).
  5. BIAS is added to every luma value, so a uniform image gives a non-zero
     vector (the same one for every uniform image); being constant and
     orthogonal to every centred pattern, it shifts the cosine of two images
     only slightly.
  6. The 576 values, channel-major (channel, row, column), are scaled to unit
     length.

On 200 generated photo-like scenes, a picture and its near-duplicates (half
size, JPEG quality 40, brightness +15 %, 5 % of each border cropped) score a
cosine similarity of at least 0.94, while unrelated scenes stay below about
0.66 (99 % of the pairs below 0.44).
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
CELL = 6  # blocks per cell side
STRIDE = 2  # blocks
CONTRAST_FLOOR = 4.0
BIAS = 0.25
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
    sobel = np.array([[[[-1, 0, 1], [-2, 0, 2], [-1, 0, 1]]],
                      [[[-1, -2, -1], [0, 0, 0], [1, 2, 1]]]], np.float32) / 8
    grad = g.op("Conv", [padded, g.const(sobel)])
    grad_sq = g.op("ReduceSum", [g.op("Mul", [grad, grad]), g.const([1], np.int64)], keepdims=1)
    channels = g.op("Concat", [yuv, g.op("Sqrt", [grad_sq])], axis=1)
    cells = g.op("AveragePool", [channels], kernel_shape=[CELL, CELL], strides=[STRIDE, STRIDE])
    centred = g.op("Sub", [cells, g.op("ReduceMean", [cells], axes=[2, 3], keepdims=1)])
    rms = g.op("Sqrt", [g.op("ReduceMean", [g.op("Mul", [centred, centred])], axes=[1, 2, 3], keepdims=1)])
    scaled = g.op("Div", [centred, g.op("Add", [rms, g.const(CONTRAST_FLOOR)])])
    biased = g.op("Add", [scaled, g.const(np.array([BIAS, 0, 0, 0], np.float32).reshape(1, 4, 1, 1))])
    flat = g.op("Reshape", [biased, g.const([1, FEATURE_LENGTH], np.int64)])
    length = g.op("Sqrt", [g.op("ReduceSumSquare", [flat], axes=[1], keepdims=1)])
    g.op("Div", [flat, length], outputs=["features"])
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
