"""Library errors become one exception class per variant, with the display text and the
variant's fields."""
import pytest

import vek


def mismatched_matmul():
    graph = vek.Graph()
    graph.matmul("y", graph.input("a", [2, 3]), graph.weight("b", [4, 5]))


def overlapping_storage():
    schedule = vek.Schedule(tile_count=2)
    schedule.add_home_allocation(0, 0, 0x60000, 64)
    schedule.add_home_allocation(1, 0, 0x60020, 64)
    vek.check_schedule(schedule)


CASES = [
    # (name, call, class, display text, attributes)
    ("graph builder", mismatched_matmul, vek.GraphError,
     "invalid graph: y: incompatible matmul [2, 3] x [4, 5]",
     {"message": "y: incompatible matmul [2, 3] x [4, 5]"}),
    ("compile", lambda: vek.compile(vek.encoder_graph(vek.EncoderConfig()), vek.CompilerOptions(tile_count=2000)),
     vek.GraphError, "invalid graph: compiler tile count 2000 is above the 1472 tiles of k318",
     {"message": "compiler tile count 2000 is above the 1472 tiles of k318"}),
    ("checker", overlapping_storage, vek.GraphError,
     "invalid graph: tile 0: tensor 0 at [0x60000, 0x60040) live [0, end) and tensor 1 at [0x60020, 0x60060) "
     "live [0, end) share bytes while both are live", {}),
    ("planner memory", lambda: vek.plan_blocked_gemm(vek.GemmConfig.default().replace(data_limit=0x100004)),
     vek.MemoryError,
     "SRAM allocation failed: GEMM data window [0xa0000, 0x100004) reaches past 0xe8000, the end of the tile's SRAM",
     {"message": "GEMM data window [0xa0000, 0x100004) reaches past 0xe8000, the end of the tile's SRAM"}),
    ("exchange encoding", lambda: vek.Topology.k318().physical(1472), vek.ExchangeError,
     "exchange lowering failed: logical tile 1472 is out of range",
     {"kind": "Tile", "tile": 1472, "count": None, "reason": None, "address": None, "debug": "Tile(1472)"}),
    ("configuration method", lambda: vek.AttentionConfig().validate(), vek.GraphError,
     "invalid graph: flash attention requires non-zero dimensions, integral heads, and aligned memory", {}),
]


@pytest.mark.parametrize("name, call, error_class, text, attributes", CASES, ids=[case[0] for case in CASES])
def test_error_maps_to_its_variant(name, call, error_class, text, attributes):
    with pytest.raises(vek.CompileError) as raised:
        call()
    assert type(raised.value) is error_class
    assert str(raised.value) == text
    for attribute, value in attributes.items():
        assert getattr(raised.value, attribute) == value


def test_variants_are_compile_errors_and_not_python_builtins():
    for error_class in (vek.GraphError, vek.MemoryError, vek.ExchangeError):
        assert issubclass(error_class, vek.CompileError)
        assert issubclass(error_class, Exception)
    assert not issubclass(vek.MemoryError, MemoryError)


def test_failed_builder_leaves_graph_unchanged():
    graph = vek.Graph()
    graph.input("a", [2, 3])
    before = len(graph.tensors)
    with pytest.raises(vek.GraphError):
        graph.softmax("s", 0, 2)
    assert len(graph.tensors) == before
