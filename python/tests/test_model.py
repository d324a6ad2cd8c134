"""The model library from Python: presets, the fit against the tiles, a small stacked encoder."""
import pytest

import vek

from conftest import checked


def small_encoder(**fields):
    values = dict(layers=2, sequence=48, hidden=128, heads=2, feed_forward=256, row_block=12, tile_count=16)
    values.update(fields)
    return vek.model.ModelConfig(**values)


def test_presets_carry_the_model_shapes():
    base, large = vek.model.ModelConfig.bert_base(), vek.model.ModelConfig.bert_large()
    assert (base.layers, base.hidden, base.heads, base.feed_forward) == (12, 768, 12, 3072)
    assert (large.layers, large.hidden, large.attention_weights) == (24, 1024, vek.model.WeightType.F8)


def test_the_former_name_of_the_model_configuration_is_the_same_class():
    assert vek.model.EncoderConfig is vek.model.ModelConfig
    assert vek.model.ModelConfig is not vek.EncoderConfig


def test_a_model_that_cannot_fit_says_how_far_it_is():
    config = vek.model.ModelConfig.bert_large().replace(attention_weights=vek.model.WeightType.F16,
                                                  feed_forward_weights=vek.model.WeightType.F16)
    with pytest.raises(vek.MemoryError, match=r"at most 22 layers fit$"):
        vek.model.check_encoder_config(config)
    with pytest.raises(vek.GraphError, match="^invalid graph: encoder requires at least one layer$"):
        vek.model.assemble_encoder(small_encoder(layers=0))


def test_stacked_layers_keep_the_residual_stream_in_place():
    encoder = vek.model.assemble_encoder(small_encoder(layers=3))
    layers = encoder.layers
    assert len(layers) == 3 and [layer.first_phase for layer in layers[1:]] == [layer.end_phase for layer in layers[:2]]
    assert len(encoder.residual) == 4 and [shard.tile for shard in encoder.residual] == [0, 1, 2, 3]
    assert layers[1].up.weights[0].tensor != layers[0].up.weights[0].tensor
    checked(encoder.schedule)


def test_blocks_come_back_into_row_shards():
    schedule = vek.Schedule(tile_count=4)
    blocks = []
    for index, (tile, row, column) in enumerate([(0, 0, 0), (2, 0, 1), (3, 1, 0), (1, 1, 1)]):
        blocks.append(vek.BlockPlacement(tensor=index + 1, tile=tile, address=0xA0000, block_row=row,
                                         block_column=column, row_start=12 * row, rows=12,
                                         column_start=64 * column, columns=64))
        schedule.add_home_allocation(index + 1, tile, 0xA0000, 12 * 64 * 2)
    shards = vek.append_c16_blocks_to_a16_row_shards(schedule, blocks, 0xA0000, 0xE8000)
    assert [(s.tile, s.row_start, s.rows, s.columns, s.address) for s in shards] == [
        (0, 0, 12, 128, 0xA0600), (1, 12, 12, 128, 0xA0600)]
    view = vek.view_row_shards_as_a16_blocks(schedule, shards)
    assert [(b.tile, b.address, b.column_start) for b in view] == [
        (0, 0xA0600, 0), (0, 0xA0C00, 64), (1, 0xA0600, 0), (1, 0xA0C00, 64)]
    checked(schedule)
