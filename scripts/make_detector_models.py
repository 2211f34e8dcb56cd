#!/usr/bin/python3
"""Writes stand-in face and YOLO detector models with the real shapes.

    /usr/bin/python3 scripts/make_detector_models.py OUT_DIR

Needs Debian's python3-onnx and python3-numpy (hence /usr/bin/python3). The
stand-ins are not trained networks: their outputs are a few fixed candidate
rows, padded with zeros to the real output size, so the boxes a run must
find are known. Each candidate's probability (face) or objectness (YOLO) is
multiplied by a gate that is 1 for a bright image and 0 for a dark one, so a
dark image has no detection.

face.onnx: input "input" [1, 3, 480, 640] (BGR, (v - 127) / 128), outputs
"scores" [1, 17640, 2] and "boxes" [1, 17640, 4] (x1, y1, x2, y2 as
fractions of the image). Gate: mean input above -0.5. FACE_CANDIDATES below.

yolo.onnx: input "images" [1, 3, 640, 640] (RGB 0..1, letterboxed), outputs
"output0" [1, 25200, 85] (centre x, centre y, width, height in input pixels,
objectness, 80 class scores) and the three grid outputs of a YOLOv5 export,
all zero. Gate: mean input above 0.3. YOLO_CANDIDATES below.

The refused models (wrong shapes) and a face model with the 4420 priors of
a 320 x 240 input repeat one value over their outputs. face_inf.onnx and
yolo_inf.onnx hold the candidates above and one more whose probability or
objectness is infinite, for every image (no gate).
"""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 13
FACE_PRIORS = 17640
YOLO_ROWS = 25200
YOLO_COLUMNS = 85

# probability, (x1, y1, x2, y2) as fractions of the image
FACE_CANDIDATES = [
    (0.9, (0.25, 0.25, 0.375, 0.625)),   # the face
    (0.8, (0.25, 0.25, 0.375, 0.6)),     # the same face, suppressed
    (0.7, (0.5, 0.5, 0.625, 0.625)),     # exactly the threshold: no candidate
    (0.75, (0.0, 0.5, 0.0625, 0.75)),    # a face whose square crosses the left edge
    (0.1, (0.75, 0.25, 0.875, 0.5)),     # background
]

# centre x, centre y, width, height, objectness, class id, class score
YOLO_CANDIDATES = [
    (320, 320, 100, 200, 0.9, 0, 0.95),  # person, confidence 0.855
    (325, 322, 100, 200, 0.8, 0, 0.9),   # the same person, suppressed
    (500, 250, 80, 60, 0.7, 16, 0.9),    # dog, 0.63
    (10, 400, 60, 40, 0.9, 2, 0.85),     # car crossing the left edge, 0.765
    (100, 500, 50, 50, 0.31, 2, 0.9),    # 0.279: below the score threshold
    (200, 500, 50, 50, 0.3, 2, 0.9),     # objectness exactly 0.3: skipped
]


class Graph:
    def __init__(self):
        self.nodes, self.inits, self.count = [], [], 0

    def const(self, value, dtype=np.float32):
        self.count += 1
        name = "c%d" % self.count
        self.inits.append(numpy_helper.from_array(np.asarray(value, dtype=dtype), name))
        return name

    def op(self, op_type, inputs, output=None, **attrs):
        self.count += 1
        name = output or "t%d" % self.count
        self.nodes.append(helper.make_node(op_type, inputs, [name], **attrs))
        return name

    def save(self, path, inputs, outputs):
        tensor = lambda n, s: helper.make_tensor_value_info(n, TensorProto.FLOAT, s)
        graph = helper.make_graph(self.nodes, "detector", [tensor(n, s) for n, s in inputs],
                                  [tensor(n, s) for n, s in outputs], self.inits)
        model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)],
                                  producer_name="tarnlow make_detector_models")
        model.ir_version = 8
        onnx.checker.check_model(model)
        onnx.save(model, path)

    def gate(self, input_name, above):
        mean = self.op("ReduceMean", [input_name], keepdims=0)
        return self.op("Cast", [self.op("Greater", [mean, self.const(above)])], to=TensorProto.FLOAT)

    def padded(self, rows, total, output, gated_column=None, gate=None, depends_on=None):
        """rows (1 x k x c) padded with zero rows to 1 x total x c; with a
        gate, the values of gated_column (all columns when None) are
        multiplied by it. Without one, depends_on (an input) is read but
        changes nothing, so even infinite rows stay as they are."""
        rows = np.asarray(rows, dtype=np.float32)
        if gate is None and depends_on is not None:
            nothing = self.op("Mul", [self.op("ReduceMean", [depends_on], keepdims=0), self.const(0.0)])
            value = self.op("Add", [self.const(rows), nothing])
        elif gate is None:
            value = self.const(rows)
        elif gated_column is None:
            value = self.op("Mul", [self.const(rows), gate])
        else:
            mask = np.zeros_like(rows)
            mask[:, :, gated_column] = 1
            fixed = self.const(rows * (1 - mask))
            value = self.op("Add", [fixed, self.op("Mul", [self.const(rows * mask), gate])])
        pads = [0, 0, 0, 0, total - rows.shape[1], 0]
        return self.op("Pad", [value, self.const(pads, np.int64), self.const(0.0)], output=output)


def grids(columns):
    """The three grid outputs of a YOLOv5 export (80, 40 and 20 cells a side)."""
    return [("output%d" % (i + 1), [1, 3, s, s, columns]) for i, s in enumerate((80, 40, 20))]


def face_model(path, candidates=FACE_CANDIDATES, gated=True):
    g = Graph()
    gate = g.gate("input", -0.5) if gated else None
    scores = [[0.0, p] for p, _ in candidates]
    boxes = [list(b) for _, b in candidates]
    g.padded([scores], FACE_PRIORS, "scores", gated_column=1, gate=gate, depends_on="input")
    g.padded([boxes], FACE_PRIORS, "boxes")
    g.save(path, [("input", [1, 3, 480, 640])],
           [("scores", [1, FACE_PRIORS, 2]), ("boxes", [1, FACE_PRIORS, 4])])


def yolo_model(path, candidates=YOLO_CANDIDATES, gated=True):
    g = Graph()
    gate = g.gate("images", 0.3) if gated else None
    rows = []
    for cx, cy, w, h, objectness, class_id, score in candidates:
        row = [0.0] * YOLO_COLUMNS
        row[:5] = [cx, cy, w, h, objectness]
        row[5 + class_id] = score
        rows.append(row)
    g.padded([rows], YOLO_ROWS, "output0", gated_column=4, gate=gate, depends_on="images")
    level = gate if gated else g.op("ReduceMean", ["images"], keepdims=0)
    zero = g.op("Reshape", [g.op("Mul", [level, g.const(0.0)]), g.const([1], np.int64)])
    for name, shape in grids(YOLO_COLUMNS):
        g.op("Expand", [zero, g.const(shape, np.int64)], output=name)
    g.save(path, [("images", [1, 3, 640, 640])], [("output0", [1, YOLO_ROWS, YOLO_COLUMNS])] + grids(YOLO_COLUMNS))


def constant_model(path, input_name, input_shape, outputs):
    """Every output holds the input's mean, spread over its shape."""
    g = Graph()
    level = g.op("Reshape", [g.op("ReduceMean", [input_name], keepdims=0), g.const([1], np.int64)])
    for name, shape in outputs:
        g.op("Expand", [level, g.const(shape, np.int64)], output=name)
    g.save(path, [(input_name, input_shape)], outputs)


def main(argv):
    if len(argv) != 2:
        sys.stderr.write("usage: make_detector_models.py OUT_DIR\n")
        return 2
    out = argv[1]
    os.makedirs(out, exist_ok=True)
    p = lambda name: os.path.join(out, name)
    face_model(p("face.onnx"))
    yolo_model(p("yolo.onnx"))
    face_model(p("face_inf.onnx"), FACE_CANDIDATES + [(np.inf, (0.5, 0.25, 0.625, 0.5))], gated=False)
    yolo_model(p("yolo_inf.onnx"), YOLO_CANDIDATES + [(200, 200, 50, 50, np.inf, 3, 0.9)], gated=False)
    face = lambda name, shape, scores, boxes: constant_model(
        p(name), "input", shape, [("scores", scores), ("boxes", boxes)])
    face("face_320.onnx", [1, 3, 240, 320], [1, 4420, 2], [1, 4420, 4])
    face("face_priors_differ.onnx", [1, 3, 480, 640], [1, 17640, 2], [1, 4420, 4])
    face("face_three_scores.onnx", [1, 3, 480, 640], [1, 17640, 3], [1, 17640, 4])
    face("face_too_many_priors.onnx", [1, 3, 480, 640], [1, 20000, 2], [1, 20000, 4])
    face("face_batch_of_two.onnx", [2, 3, 480, 640], [2, 17640, 2], [2, 17640, 4])
    yolo = lambda name, shape, output: constant_model(
        p(name), "images", shape, [("output0", output)] + grids(output[2]))
    yolo("yolo_320_input.onnx", [1, 3, 320, 320], [1, 6300, 85])
    yolo("yolo_no_classes.onnx", [1, 3, 640, 640], [1, 25200, 5])
    yolo("yolo_too_large.onnx", [1, 3, 640, 640], [1, 25200, 86])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
