"""Each planner from Python: its k318 defaults, a small plan that checks and lowers, and the
compositions that only the append operations make."""
import pytest

import vek

from conftest import checked, float_bits

DEFAULTS = [
    # (class, fields the k318 default fixes)
    (vek.GemmConfig, dict(rows=1024, inner_dimension=1024, columns=1024, block_dimension=64,
                          inner_block_dimension=32, row_block_dimension=13, tile_count=1472, data_base=0xA0000,
                          data_limit=0xE8000, data_type=vek.GemmDataType.f16())),
    (vek.LayerNormConfig, dict(rows=8192, columns=1024, row_block_dimension=6, tile_count=1472, data_base=0xA0000,
                               data_limit=0xE8000, epsilon_bits=float_bits(1e-5))),
    (vek.AppendLayerNormConfig, dict(data_base=0xA0000, data_limit=0xE8000, epsilon_bits=float_bits(1e-5))),
]


@pytest.mark.parametrize("config_class, fields", DEFAULTS, ids=[case[0].__name__ for case in DEFAULTS])
def test_default_is_the_k318_problem(config_class, fields):
    config = config_class.default()
    assert {name: getattr(config, name) for name in fields} == fields


CONFIG_CLASSES = [vek.GemmConfig, vek.LayerNormConfig, vek.AppendLayerNormConfig, vek.MlpConfig, vek.AttentionConfig,
                  vek.CompilerOptions, vek.EncoderConfig]


@pytest.mark.parametrize("config_class", CONFIG_CLASSES, ids=[c.__name__ for c in CONFIG_CLASSES])
def test_configuration_repr_builds_an_equal_configuration(config_class):
    config = config_class.default()
    assert eval(repr(config), {"vek": vek}) == config
    assert config.replace() == config and config.replace() is not config


def test_recommended_row_block_is_the_default_one():
    config = vek.GemmConfig.default()
    assert vek.choose_gemm_row_block(config.rows, config.inner_block_dimension, config.columns,
                                     config.block_dimension, config.tile_count, config.data_type) == 13
    assert 13 in vek.gemm_row_block_candidates(config.rows, config.inner_block_dimension, config.columns,
                                               config.block_dimension, config.tile_count, config.data_type)
    assert vek.choose_gemm_row_block(0, 32, 128, 64, 16) is None


SMALL_PLANS = [
    ("layer norm", lambda: vek.plan_affine_layer_norm_f16(vek.LayerNormConfig(
        rows=40, columns=128, row_block_dimension=12, tile_count=4, data_base=0xA0000, data_limit=0xE8000,
        epsilon_bits=float_bits(1e-5))), dict(input=4, affine=2, output=4)),
    ("mlp", lambda: vek.plan_blocked_mlp(vek.MlpConfig(
        batch=24, width=128, layers=2, block_dimension=64, inner_block_dimension=64, row_block_dimension=12,
        tile_count=8, data_base=0xA0000, data_limit=0xE8000, data_type=vek.GemmDataType.f16())),
     dict(input=4, output=4)),
    ("attention", lambda: vek.plan_flash_attention(vek.AttentionConfig(
        batch_size=1, sequence_length=32, hidden_size=32, attention_heads=2, query_block_rows=16,
        key_block_rows=16, tile_count=4, data_base=0xA0000, data_limit=0xE8000)), dict(tasks=4, key_values=4)),
]


@pytest.mark.parametrize("name, plan, sizes", SMALL_PLANS, ids=[case[0] for case in SMALL_PLANS])
def test_small_plan_checks_and_lowers(name, plan, sizes):
    result = plan()
    assert {field: len(getattr(result, field)) for field in sizes} == sizes
    checked(result.schedule)


def test_mlp_weights_per_layer():
    plan = vek.plan_blocked_mlp(vek.MlpConfig(
        batch=24, width=128, layers=3, block_dimension=64, inner_block_dimension=64, row_block_dimension=12,
        tile_count=8, data_base=0xA0000, data_limit=0xE8000, data_type=vek.GemmDataType.f16()))
    assert [len(layer) for layer in plan.weights] == [4, 4, 4]


def test_attention_plan_sizes_and_partitions():
    plan = SMALL_PLANS[2][1]()
    assert (plan.head_dimension, plan.padded_head_dimension, plan.query_block_rows, plan.key_block_rows,
            plan.key_block_columns) == (16, 16, 16, 16, 16)
    assert [(r.start, r.count) for r in (vek.balanced_partition(17, 3, i) for i in range(4))] == [
        (0, 6), (6, 6), (12, 5), (17, 0)]


def test_row_sharded_add_and_lifetimes():
    schedule = vek.Schedule(tile_count=2)
    bands = []
    for tile in range(2):
        destination = vek.RowShardPlacement(tile=tile, row_start=12 * tile, rows=12, columns=64, tensor=tile,
                                            address=0xA0000)
        source = destination.replace(tensor=2 + tile, tile=1 - tile, address=0xA0000 + 12 * 64 * 2)
        schedule.add_home_allocation(destination.tensor, destination.tile, destination.address, 12 * 64 * 2)
        schedule.add_home_allocation(source.tensor, source.tile, source.address, 12 * 64 * 2)
        bands.append((destination, source))
    result = vek.append_add_f16_row_shards_in_place(schedule, [d for d, _ in bands], [s for _, s in bands],
                                                    retain_profile_metadata=True)
    assert result == [d for d, _ in bands]
    vek.end_tensor_lifetimes(schedule, [2, 3])
    assert {a.tensor: a.live_until for a in schedule.allocations if a.kind == "home"} == {
        0: vek.LIVE_TO_END, 1: vek.LIVE_TO_END, 2: 2, 3: 2}
    vek.make_tensors_resident(schedule, [2])
    checked(schedule)
    with pytest.raises(vek.GraphError, match="^invalid graph: cannot retain unknown tensor 9$"):
        vek.make_tensors_resident(schedule, [9])


def test_memory_policy_places_an_appended_layer_norm():
    policy = vek.MemoryPolicy.vek21(0x68000, 0xE8000, [vek.Vek21MemoryRegion.ORDINARY_HIGH],
                                    [vek.Vek21MemoryRegion.ORDINARY_LOW])
    policy.validate()
    schedule = vek.Schedule(tile_count=2)
    shards = [vek.RowShardPlacement(tile=t, row_start=12 * t, rows=12, columns=64, tensor=t, address=0xA0000)
              for t in range(2)]
    for shard in shards:
        schedule.add_home_allocation(shard.tensor, shard.tile, shard.address, 12 * 64 * 2)
    appended = vek.append_affine_layer_norm_f16(schedule, shards, vek.AppendLayerNormConfig.default(), memory=policy)
    assert len(appended.output) == 2 and len(appended.affine) == 2
    checked(schedule)


def test_append_child_schedule_moves_the_phases():
    parent = vek.plan_blocked_gemm(vek.GemmConfig(
        rows=24, inner_dimension=64, columns=64, block_dimension=64, inner_block_dimension=32,
        row_block_dimension=12, tile_count=4, data_base=0xA0000, data_limit=0xC0000)).schedule
    phases = len(parent.phases)
    child = vek.Schedule(tile_count=4)
    child.add_home_allocation(99, 3, 0xD0000, 64, live_from=0, live_until=1)
    vek.append_child_schedule(parent, child)
    assert [(a.tensor, a.live_from, a.live_until) for a in parent.allocations[-1:]] == [(99, phases, phases + 1)]
    assert len(child.allocations) == 0
    checked(parent)
    child = vek.Schedule(tile_count=5)
    with pytest.raises(vek.GraphError, match="^invalid graph: composed schedules have different tile counts$"):
        vek.append_child_schedule(parent, child)
    with pytest.raises(vek.GraphError, match="^invalid graph: a schedule cannot be appended to itself$"):
        vek.append_child_schedule(parent, parent)
