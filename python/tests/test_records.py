"""Records read from Python equal what the C++ library returns: a GEMM and a whole layer built
through the module are compared field by field with the driver's JSON of the same schedules."""
import vek

from conftest import assert_matches_driver, checked, float_bits, run_driver, small_gemm_config


def test_gemm_records_match_the_driver(small_gemm):
    document = run_driver("gemm", "--rows", "128", "--inner", "128", "--columns", "128", "--tiles", "16")
    assert_matches_driver(small_gemm.schedule, checked(small_gemm.schedule), document)


def test_fp8_gemm_with_scales_matches_the_driver():
    plan = vek.plan_blocked_gemm(small_gemm_config(data_type=vek.GemmDataType.f16_f8_weights(),
                                                   retain_profile_metadata=True))
    vek.set_f8_weight_block_scales(plan.schedule, plan.right, [-7] * len(plan.right))
    commands = [c for p in plan.schedule.phases if p.kind == "compute" for c in p.commands
                if c.specialization.operation == "expand_f8_f143_to_f16"]
    assert commands and all(c.arguments[1] == 249 and c.metadata["f143_scale"] == "-7" for c in commands)
    checked(plan.schedule)


def assemble_layer(sequence, hidden, heads, feed_forward, row_block, tiles, epsilon=1e-6,
                   data_base=0xA0000, data_limit=0xE8000):
    """An encoder layer built step by step with the append operations, the way `vek-driver layer`
    (one layer of `vek.model.assemble_encoder`) builds it: FP16 projections, FP8 feed-forward weights."""
    schedule = vek.Schedule(tile_count=tiles)
    count = (sequence + row_block - 1) // row_block
    residual = []
    for index in range(count):
        rows = vek.balanced_partition(sequence, count, index)
        residual.append(vek.RowShardPlacement(tile=index, row_start=rows.start, rows=rows.count,
                                              columns=hidden, tensor=index, address=data_base))
        schedule.add_home_allocation(index, index, data_base, rows.count * hidden * 2)
    window = [vek.MemoryArena(base=data_base, limit=data_limit)]
    memory = vek.MemoryPolicy(resident=window, transient=window)

    def ended(placements):
        vek.end_tensor_lifetimes(schedule, [p.tensor for p in placements])

    def layer_norm():
        return vek.append_affine_layer_norm_f16(schedule, residual, vek.AppendLayerNormConfig(
            data_base=data_base, data_limit=data_limit, epsilon_bits=float_bits(epsilon)), memory=memory).output

    def linear(blocks, inner, columns, data_type):
        gemm = vek.append_blocked_gemm_f16_with_a16_blocks(schedule, blocks, vek.GemmConfig(
            rows=sequence, inner_dimension=inner, columns=columns, block_dimension=64, inner_block_dimension=64,
            row_block_dimension=row_block, tile_count=tiles, data_base=data_base, data_limit=data_limit,
            data_type=data_type), memory=memory)
        if data_type == vek.GemmDataType.f16_f8_weights():
            vek.set_f8_weight_block_scales(schedule, gemm.right, [0] * len(gemm.right))
        vek.append_bias_f16_c16(schedule, gemm.output, arenas=window)
        return gemm.output

    def to_shards(blocks):
        return vek.append_c16_blocks_to_a16_row_shards(schedule, blocks, memory=memory, end_inputs=True)

    def project(shards):
        blocks = vek.view_row_shards_as_a16_blocks(schedule, shards)
        return to_shards(linear(blocks, hidden, hidden, vek.GemmDataType.f16()))

    def add_to_residual(shards):
        vek.append_add_f16_row_shards_in_place(schedule, residual, shards)
        ended(shards)

    normalised = layer_norm()
    query, key, value = project(normalised), project(normalised), project(normalised)
    ended(normalised)
    attention = vek.append_flash_attention_from_a16_qkv(schedule, query, key, value, vek.AttentionConfig(
        batch_size=1, sequence_length=sequence, hidden_size=hidden, attention_heads=heads,
        tile_count=tiles, data_base=data_base, data_limit=data_limit))
    for shards in (query, key, value):
        ended(shards)
    gathered = vek.append_flash_attention_to_a16_row_shards(schedule, attention, data_base, data_limit)
    projected = project(gathered)
    ended(gathered)
    add_to_residual(projected)

    normalised = layer_norm()
    up = linear(vek.view_row_shards_as_a16_blocks(schedule, normalised), hidden, feed_forward,
                vek.GemmDataType.f16_f8_weights())
    ended(normalised)
    activated = vek.append_c16_to_a16_blocks_gelu_f16(schedule, up, data_base, data_limit)
    ended(up)
    down = linear(activated, feed_forward, hidden, vek.GemmDataType.f16_f8_weights())
    ended(activated)
    add_to_residual(to_shards(down))
    return schedule


LAYER_FLAGS = ("--sequence", "48", "--hidden", "128", "--heads", "2", "--feed-forward", "256", "--row-block", "12",
               "--tiles", "16")


def test_layer_built_with_every_append_matches_the_driver():
    schedule = assemble_layer(sequence=48, hidden=128, heads=2, feed_forward=256, row_block=12, tiles=16)
    document = run_driver("layer", *LAYER_FLAGS)
    assert_matches_driver(schedule, checked(schedule), document)


def test_assembled_encoder_matches_the_driver():
    config = vek.model.ModelConfig(layers=2, sequence=48, hidden=128, heads=2, feed_forward=256, row_block=12,
                               tile_count=16, epsilon_bits=float_bits(1e-5))
    encoder = vek.model.assemble_encoder(config)
    document = run_driver("model", "--layers", "2", *LAYER_FLAGS)
    assert_matches_driver(encoder.schedule, checked(encoder.schedule), document)
