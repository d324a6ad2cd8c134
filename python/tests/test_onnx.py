"""`vek.onnx.import_model` on ONNX's own node tests (Debian's libonnx-testdata)."""
import pathlib

import numpy as np
import pytest

import vek

from conftest import checked

NODE_TESTS = pathlib.Path("/usr/share/libonnx-testdata/data/node")

pytestmark = [
    pytest.mark.skipif(not hasattr(vek, "onnx"), reason="vek is built without the ONNX import"),
    pytest.mark.skipif(not NODE_TESTS.is_dir(), reason="ONNX's node tests (libonnx-testdata) are not installed"),
]


def test_import_model_gives_the_graph_and_numpy_weights():
    # Gemm with both transposes, alpha and beta: the import adds the scales as weights.
    path = NODE_TESTS / "test_gemm_all_attributes" / "model.onnx"
    from_path = vek.onnx.import_model(path)
    from_text = vek.onnx.import_model(str(path), shapes={})
    from_bytes = vek.onnx.import_model(path.read_bytes())
    for model in (from_text, from_bytes):
        assert model["graph"] == from_path["graph"]
        assert model["inputs"] == from_path["inputs"] and model["outputs"] == from_path["outputs"]
    model = from_path
    assert model["opset"] == 13
    assert [(i["name"], i["shape"]) for i in model["inputs"]] == [("a", (4, 3)), ("b", (5, 4)), ("c", (1, 5))]
    assert [(o["name"], o["shape"]) for o in model["outputs"]] == [("y", (3, 5))]
    graph = model["graph"]
    assert model["weights"], "the scales are weights"
    for tensor, values in model["weights"].items():
        assert graph.tensors[tensor].kind == vek.TensorKind.WEIGHT
        assert values.dtype == np.float32 and list(values.shape) == graph.tensors[tensor].shape
    assert all(graph.tensors[t].kind == vek.TensorKind.INPUT for i in model["inputs"] for t in i["tensors"])
    checked(vek.compile(graph, vek.CompilerOptions(tile_count=4)))


@pytest.mark.parametrize(
    "source, shapes, error, text",
    [
        (NODE_TESTS / "test_relu" / "model.onnx", None, vek.GraphError, "(Relu) of domain ai.onnx"),
        (b"\xff\xff\xff\xff", None, vek.GraphError, "not an ONNX model"),
        (NODE_TESTS / "no-such-test" / "model.onnx", None, vek.GraphError, "cannot read model file"),
        (NODE_TESTS / "test_gemm_all_attributes" / "model.onnx", {"nowhere": [2, 2]}, vek.GraphError,
         "no model input"),
        (NODE_TESTS / "test_relu" / "model.onnx", [("x", [2])], TypeError, "shapes: expected a dict"),
        (42, None, TypeError, "path_or_bytes"),
    ],
)
def test_import_model_failures_raise(source, shapes, error, text):
    with pytest.raises(error, match=text.replace("(", r"\(").replace(")", r"\)")):
        vek.onnx.import_model(source, shapes=shapes)
