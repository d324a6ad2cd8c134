"""The graph builder, `compile` and the reference encoder, with NumPy arrays in and out."""
import os
import subprocess

import numpy as np
import pytest

import vek

from conftest import checked

SMALL_ENCODER = dict(sequence=4, hidden=8, heads=2, feed_forward=16)


def test_graph_builder_derives_shapes_and_compiles():
    graph = vek.Graph()
    x = graph.input("x", [32, 64])
    w = graph.weight("w", [64, 16])
    y = graph.matmul("y", x, w)
    z = graph.gelu("z", y)
    graph.mark_output(z)
    graph.validate()
    assert [t.shape for t in graph.tensors] == [[32, 64], [64, 16], [32, 16], [32, 16]]
    assert [op.operation for op in graph.ops] == ["matmul", "gelu"]
    assert graph.tensors[z].kind == vek.TensorKind.OUTPUT and graph.tensors[z].producer == 1
    schedule = vek.compile(graph, vek.CompilerOptions(tile_count=8))
    assert schedule.tile_count == 8
    checked(schedule)


def test_encoder_graph_compiles_and_lowers():
    graph = vek.encoder_graph(vek.EncoderConfig())
    assert (len(graph.tensors), len(graph.ops), len(graph.outputs)) == (22, 15, 1)
    assert graph.tensors[graph.outputs[0]].name == "ffn_residual"
    schedule = vek.compile(graph)
    assert schedule == vek.compile(graph, vek.CompilerOptions.default())
    checked(schedule)


def cpp_encoder_reference(config, values):
    """The C++ library's encoder output for `values`, through the reference program."""
    program = os.environ.get("VEK_PYTHON_REFERENCE")
    if not program:
        pytest.skip("VEK_PYTHON_REFERENCE is not set (CTest sets it)")
    words = "\n".join(format(int(bits), "x") for bits in values.view(np.uint32).ravel())
    result = subprocess.run([program, "encoder", *(str(config[key]) for key in
                                                   ("sequence", "hidden", "heads", "feed_forward"))],
                            input=words, capture_output=True, text=True, check=True)
    return np.array([int(word, 16) for word in result.stdout.split()], dtype=np.uint32)


@pytest.mark.parametrize("dimensions", [SMALL_ENCODER, dict(sequence=7, hidden=12, heads=3, feed_forward=20)],
                         ids=["4x8", "7x12"])
def test_encoder_reference_matches_cpp_bit_for_bit(dimensions):
    config = vek.EncoderConfig(**dimensions)
    generator = np.random.default_rng(17)
    values = generator.standard_normal((config.sequence, config.hidden)).astype(np.float32)
    output = vek.encoder_reference(config, values)
    assert output.dtype == np.float32 and output.shape == (config.sequence, config.hidden)
    assert np.array_equal(output.view(np.uint32).ravel(), cpp_encoder_reference(dimensions, values))


def test_encoder_weights_round_trip_through_numpy():
    config = vek.EncoderConfig(**SMALL_ENCODER)
    deterministic = vek.EncoderWeights.deterministic(config)
    weights = vek.EncoderWeights()
    for name in ("wq", "wk", "wv", "wo", "w1", "w2"):
        setattr(weights, name, getattr(deterministic, name))
    assert weights == deterministic
    values = np.linspace(-1, 1, 32, dtype=np.float32).reshape(4, 8)
    assert np.array_equal(vek.encoder_reference(config, values, weights), vek.encoder_reference(config, values))
    weights.w2 = weights.w2[:-1]
    with pytest.raises(vek.GraphError, match="^invalid graph: encoder weights do not match the configuration$"):
        vek.encoder_reference(config, values, weights)


def test_encoder_input_of_wrong_size_is_a_graph_error():
    with pytest.raises(vek.GraphError, match="^invalid graph: encoder input size mismatch$"):
        vek.encoder_reference(vek.EncoderConfig(**SMALL_ENCODER), np.zeros(31, dtype=np.float32))
