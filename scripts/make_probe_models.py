#!/usr/bin/python3
"""Writes probe models: each hands its input tensor back unchanged.

    /usr/bin/python3 scripts/make_probe_models.py OUT_DIR

Needs Debian's python3-onnx (hence /usr/bin/python3). A probe's output is
its input flattened to 1 x (all values), so a test reads back exactly what
preprocessing fed the model. The file names select the model kinds, as the
names of real models do; the face detector's probe returns the input as
"scores" (pairs) and, twice over, as "boxes" (quadruples), so both outputs
hold the same number of candidates.
"""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 13

# name, input shape (N, d1, d2, d3)
PROBES = [
    ("probe_nhwc.onnx", [1, 48, 64, 3]),
    ("probe_nchw.onnx", [1, 3, 48, 64]),
    ("probe_gray.onnx", [1, 1, 48, 64]),
    ("probe_resnet.onnx", [1, 3, 48, 64]),
    ("dinov2_vits14_probe.onnx", [1, 3, 48, 64]),
    ("visual14.onnx", [1, 3, 32, 32]),
]
FACE_PROBE = ("version-RFB-320.onnx", [1, 3, 24, 32])


def save(path, nodes, inits, inputs, outputs):
    graph = helper.make_graph(nodes, "probe", inputs, outputs, inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)],
                              producer_name="tarnlow make_probe_models")
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, path)


def flat(name, shape, groups, source="input"):
    """A Reshape of `source` (of `shape`) into 1 x (values / groups) x groups (or 1 x values)."""
    count = int(np.prod(shape))
    target = [1, count] if groups == 1 else [1, count // groups, groups]
    init = numpy_helper.from_array(np.asarray(target, dtype=np.int64), name + "_shape")
    node = helper.make_node("Reshape", [source, name + "_shape"], [name])
    out = helper.make_tensor_value_info(name, TensorProto.FLOAT, target)
    return node, init, out


def probe(path, shape):
    node, init, out = flat("output", shape, 1)
    save(path, [node], [init], [helper.make_tensor_value_info("input", TensorProto.FLOAT, shape)], [out])


def face_probe(path, shape):
    scores = flat("scores", shape, 2)
    twice = helper.make_node("Concat", ["input", "input"], ["input_twice"], axis=1)
    boxes = flat("boxes", [shape[0], 2 * shape[1]] + shape[2:], 4, source="input_twice")
    save(path, [scores[0], twice, boxes[0]], [scores[1], boxes[1]],
         [helper.make_tensor_value_info("input", TensorProto.FLOAT, shape)], [scores[2], boxes[2]])


def main(argv):
    if len(argv) != 2:
        sys.stderr.write("usage: make_probe_models.py OUT_DIR\n")
        return 2
    os.makedirs(argv[1], exist_ok=True)
    for name, shape in PROBES:
        probe(os.path.join(argv[1], name), shape)
    face_probe(os.path.join(argv[1], FACE_PROBE[0]), FACE_PROBE[1])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
