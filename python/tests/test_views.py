"""Schedules and their records are read in place: sequences index without copying, elements keep
what they read alive, and an append never changes what an older view shows."""
import gc

import numpy as np
import pytest

import vek

from conftest import checked, small_gemm_config


def test_sequences_index_like_python_lists(small_gemm):
    allocations = small_gemm.schedule.allocations
    assert len(allocations) == len(allocations.to_list()) > 2
    assert allocations[-1] == allocations[len(allocations) - 1]
    assert [a.tensor for a in allocations][:3] == [allocations[i].tensor for i in range(3)]
    assert allocations[-3::-2] == allocations.to_list()[-3::-2]
    with pytest.raises(IndexError):
        allocations[len(allocations)]
    phases = small_gemm.schedule.phases
    assert {type(phase).__name__ for phase in phases} == {"ExchangePhase", "ComputePhase"}


def test_elements_outlive_the_plan_that_made_them():
    plan = vek.plan_blocked_gemm(small_gemm_config())
    expected = (plan.schedule.phases[1].commands[0].specialization.operation, plan.left[0].address)
    command = plan.schedule.phases[1].commands[0]
    left = plan.left
    del plan
    gc.collect()
    assert (command.specialization.operation, left[0].address) == expected


def test_append_copies_before_changing_what_a_view_reads():
    schedule = vek.Schedule(tile_count=2)
    schedule.add_home_allocation(0, 0, 0xA0000, 64)
    before = schedule.allocations
    first = before[0]
    schedule.add_home_allocation(1, 1, 0xA0000, 64)
    assert (len(before), first.tile) == (1, 0)
    assert len(schedule.allocations) == 2
    copy = schedule.copy()
    schedule.add_home_allocation(2, 1, 0xA0040, 64)
    assert len(copy.allocations) == 2 and copy != schedule
    checked(schedule)


def test_exchange_rows_are_shared_read_only_uint32_arrays(small_gemm):
    lowered = checked(small_gemm.schedule)
    step = next(s for s in lowered.tile_programs[2].steps if s.kind == "exchange")
    row = step.row
    assert row.dtype == np.uint32 and not row.flags.writeable
    epoch = lowered.exchanges[0].epochs[0]
    assert np.array_equal(epoch.tile_rows[2], row)
    assert np.array_equal(epoch.row_for(2), row)
    group = epoch.groups[0]
    assert group.sender.dtype == np.uint32 and group.sender.shape == (9,)
    assert group.receivers.shape == (len(group.destination_tiles), 9)
    with pytest.raises(ValueError):
        row[0] = 0


def test_lowering_entry_points_agree(small_gemm):
    schedule = small_gemm.schedule
    both = schedule.lower()
    exchanges = schedule.lower_exchanges()
    from_exchanges = schedule.lower_tile_programs(exchanges=exchanges)
    direct = schedule.lower_tile_programs()
    for programs in (from_exchanges, direct):
        assert len(programs) == len(both.tile_programs)
        for a, b in zip(programs, both.tile_programs):
            assert [(s.kind, s.phase) for s in a.steps] == [(s.kind, s.phase) for s in b.steps]
    assert [e.cost for e in exchanges] == [e.cost for e in both.exchanges]


def test_schedule_cannot_be_read_while_an_append_changes_it():
    schedule = vek.Schedule(tile_count=1)
    band = vek.RowShardPlacement(tile=0, row_start=0, rows=12, columns=64, tensor=0, address=0xA0000)
    schedule.add_home_allocation(0, 0, 0xA0000, 12 * 64 * 2)
    schedule.add_home_allocation(1, 0, 0xA0000 + 12 * 64 * 2, 12 * 64 * 2)
    refused = []

    def read_during_the_append(event):  # runs inside the append, with the GIL taken back
        try:
            len(schedule.allocations)
        except RuntimeError as error:
            refused.append(str(error))

    with vek.log_sink(read_during_the_append):
        vek.append_add_f16_row_shards_in_place(schedule, [band], [band.replace(tensor=1, address=0xA0600)])
    assert refused and set(refused) == {"the schedule is being changed by another call"}
    assert len(schedule.phases) == 2
    checked(schedule)
