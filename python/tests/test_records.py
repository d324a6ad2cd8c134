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
    """A transformer layer built step by step with the append operations, the way the driver's
    `layer` command builds it."""
    schedule = vek.Schedule(tile_count=tiles)
    count = (sequence + row_block - 1) // row_block
    layer_input = []
    for index in range(count):
        rows = vek.balanced_partition(sequence, count, index)
        layer_input.append(vek.RowShardPlacement(tile=index, row_start=rows.start, rows=rows.count,
                                                 columns=hidden, tensor=index, address=data_base))
        schedule.add_home_allocation(index, index, data_base, rows.count * hidden * 2)

    normalised = vek.append_affine_layer_norm_f16(schedule, layer_input, vek.AppendLayerNormConfig(
        data_base=data_base, data_limit=data_limit, epsilon_bits=float_bits(epsilon)))
    shards = normalised.output
    attention = vek.append_flash_attention_from_a16_qkv(schedule, shards, shards, shards, vek.AttentionConfig(
        batch_size=1, sequence_length=sequence, hidden_size=hidden, attention_heads=heads,
        tile_count=tiles, data_base=data_base, data_limit=data_limit))
    vek.end_tensor_lifetimes(schedule, [s.tensor for s in shards])
    gathered = vek.append_flash_attention_to_a16_row_shards(schedule, attention, data_base, data_limit)
    vek.append_add_f16_row_shards_in_place(schedule, layer_input, gathered)
    vek.end_tensor_lifetimes(schedule, [s.tensor for s in gathered])

    # Column block c of every input band as an A16 block of its own tensor inside the band.
    blocks = []
    next_tensor = max(schedule.next_tensor, 1)
    live_from = len(schedule.phases)
    for band_index, band in enumerate(layer_input):
        block_bytes = band.rows * 64 * 2
        for column in range(hidden // 64):
            block = vek.BlockPlacement(tensor=next_tensor, tile=band.tile, address=band.address + column * block_bytes,
                                       block_row=band_index, block_column=column, row_start=band.row_start,
                                       rows=band.rows, column_start=column * 64, columns=64)
            next_tensor += 1
            schedule.add_home_allocation(block.tensor, block.tile, block.address, block_bytes, live_from)
            blocks.append(block)

    def gemm(inner, columns, data_type):
        return vek.GemmConfig(rows=sequence, inner_dimension=inner, columns=columns, block_dimension=64,
                              inner_block_dimension=64, row_block_dimension=row_block, tile_count=tiles,
                              data_base=data_base, data_limit=data_limit, data_type=data_type)

    up = vek.append_blocked_gemm_f16_with_a16_blocks(schedule, blocks, gemm(hidden, feed_forward, vek.GemmDataType.f16()))
    vek.end_tensor_lifetimes(schedule, [s.tensor for s in layer_input])
    vek.append_bias_f16_c16(schedule, up.output, data_base, data_limit)
    activated = vek.append_c16_to_a16_blocks_gelu_f16(schedule, up.output, data_base, data_limit)
    vek.end_tensor_lifetimes(schedule, [b.tensor for b in up.output])
    down = vek.append_blocked_gemm_f16_with_a16_blocks(schedule, activated,
                                                       gemm(feed_forward, hidden, vek.GemmDataType.f16_f8_weights()))
    vek.end_tensor_lifetimes(schedule, [b.tensor for b in activated])
    vek.set_f8_weight_block_scales(schedule, down.right, [0] * len(down.right))
    vek.append_bias_f16_c16(schedule, down.output, data_base, data_limit)
    return schedule


def test_layer_built_with_every_append_matches_the_driver():
    schedule = assemble_layer(sequence=48, hidden=128, heads=2, feed_forward=256, row_block=12, tiles=16)
    document = run_driver("layer", "--sequence", "48", "--hidden", "128", "--heads", "2", "--feed-forward", "256",
                          "--row-block", "12", "--tiles", "16")
    assert_matches_driver(schedule, checked(schedule), document)
