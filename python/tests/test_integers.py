"""Wrong types and out-of-range integers raise TypeError and ValueError naming the field; nothing
wraps around."""
import numpy as np
import pytest

import vek

RANGE_CASES = [
    # (name, call, field)
    ("u16 keyword", lambda: vek.GemmConfig(tile_count=70000), "tile_count"),
    ("u16 negative", lambda: vek.GemmConfig(rows=-1), "rows"),
    ("u16 assignment", lambda: setattr(vek.GemmConfig.default(), "tile_count", 65536), "tile_count"),
    ("u32 field", lambda: vek.LayerNormConfig(data_limit=2**32), "data_limit"),
    ("i8 scale", lambda: vek.GemmDataType.f16_f8_weights(scale=128), "scale"),
    ("i8 scales list", lambda: vek.set_f8_weight_block_scales(vek.Schedule(), [], [0, -129]), "scales[1]"),
    ("function argument", lambda: vek.choose_gemm_row_block(70000, 32, 128, 64, 16), "rows"),
    ("tensor id", lambda: vek.BlockPlacement(tensor=-1), "tensor"),
    ("tile of a topology", lambda: vek.Topology.k318().physical(1 << 20), "logical"),
    ("graph shape", lambda: vek.Graph().input("x", [2, -3]), "shape[1]"),
    ("machine word", lambda: vek.EncoderConfig(sequence=2**64), "sequence"),
]


@pytest.mark.parametrize("name, call, field", RANGE_CASES, ids=[case[0] for case in RANGE_CASES])
def test_out_of_range_integer_names_the_field(name, call, field):
    with pytest.raises(ValueError) as raised:
        call()
    assert str(raised.value).startswith(field + ": ")
    assert "out of range" in str(raised.value)


TYPE_CASES = [
    ("text for an integer", lambda: vek.GemmConfig(rows="128"), "rows"),
    ("float for an integer", lambda: vek.GemmConfig(rows=128.0), "rows"),
    ("bool for an integer", lambda: vek.GemmConfig(rows=True), "rows"),
    ("integer for a bool", lambda: vek.GemmConfig(retain_profile_metadata=1), "retain_profile_metadata"),
    ("record of another class", lambda: vek.GemmConfig(data_type=vek.MemoryArena()), "data_type"),
    ("scalar for a list", lambda: vek.CompilerOptions(data_arenas=5), "data_arenas"),
    ("float64 input", lambda: vek.encoder_reference(vek.EncoderConfig(sequence=4, hidden=8, heads=2, feed_forward=16),
                                                    np.zeros((4, 8))), "input"),
    ("configuration argument", lambda: vek.plan_blocked_gemm(vek.MlpConfig.default()), "config"),
]


@pytest.mark.parametrize("name, call, field", TYPE_CASES, ids=[case[0] for case in TYPE_CASES])
def test_wrong_type_names_the_field(name, call, field):
    with pytest.raises(TypeError) as raised:
        call()
    assert str(raised.value).startswith(field + ": ")


def test_limits_and_numpy_integers_are_accepted():
    config = vek.GemmConfig(rows=np.uint16(65535), tile_count=0, data_limit=2**32 - 1)
    assert (config.rows, config.tile_count, config.data_limit) == (65535, 0, 2**32 - 1)
    assert vek.GemmDataType.f16_f8_weights(scale=-128).weight_scale == -128


def test_unknown_keyword_is_a_type_error():
    with pytest.raises(TypeError, match="unexpected keyword argument 'row'"):
        vek.GemmConfig(row=1)


def test_failed_assignment_keeps_the_old_value():
    config = vek.GemmConfig.default()
    with pytest.raises(ValueError):
        config.tile_count = 70000
    assert config.tile_count == 1472
