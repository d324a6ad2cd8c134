"""Shared fixtures and helpers of the vek Python tests.

`checked(schedule)` is the helper every test that builds a schedule goes through: it runs the
schedule checker and lowers the schedule on k318, as a schedule must pass both.
"""
import json
import os
import struct
import subprocess

import numpy as np
import pytest

import vek


def checked(schedule):
    """Checks the schedule, lowers it on k318 and returns the lowered schedule."""
    vek.check_schedule(schedule, vek.Topology.k318())
    lowered = schedule.lower()
    assert len(lowered.tile_programs) == schedule.tile_count
    return lowered


def float_bits(value):
    """The IEEE-754 single-precision bit pattern of a float."""
    return struct.unpack("<I", struct.pack("<f", value))[0]


def small_gemm_config(**changes):
    """An FP16 128 x 128 x 128 GEMM on 16 tiles with the recommended row block."""
    config = vek.GemmConfig(rows=128, inner_dimension=128, columns=128, block_dimension=64,
                            inner_block_dimension=32, tile_count=16, data_base=0xA0000,
                            data_limit=0xE8000, data_type=vek.GemmDataType.f16())
    config = config.replace(**changes)
    if config.row_block_dimension == 0:
        config.row_block_dimension = vek.choose_gemm_row_block(
            config.rows, config.inner_block_dimension, config.columns, config.block_dimension,
            config.tile_count, config.data_type)
    return config


@pytest.fixture(scope="session")
def small_gemm():
    return vek.plan_blocked_gemm(small_gemm_config())


def run_driver(*arguments):
    """The JSON document `vek-driver <arguments> --json -` writes."""
    driver = os.environ.get("VEK_DRIVER")
    if not driver:
        pytest.skip("VEK_DRIVER is not set (CTest sets it)")
    result = subprocess.run([driver, *arguments, "--quiet", "--json", "-"], check=True,
                            capture_output=True, text=True)
    return json.loads(result.stdout)


def _command_fields(command):
    key = command.specialization
    return (command.tile, command.output, list(command.inputs), list(command.arguments),
            (key.operation, list(key.shape), key.worker_count, key.role, key.alignment),
            dict(command.metadata))


def _json_command_fields(command):
    key = command["specialization"]
    return (command["tile"], command["output"], command["inputs"], command["arguments"],
            (key["operation"], key["shape"], key["worker_count"], key["role"], key["alignment"]),
            command.get("metadata", {}))


def _allocation_fields(allocation):
    until = None if allocation.live_until == vek.LIVE_TO_END else allocation.live_until
    return (allocation.tensor, allocation.tile, allocation.address, allocation.size,
            allocation.live_from, until, allocation.kind, allocation.staging_phase)


def _json_allocation_fields(allocation):
    return (allocation["tensor"], allocation["tile"], allocation["address"], allocation["size"],
            allocation["live_from"], allocation["live_until"], allocation["kind"],
            allocation.get("exchange_phase"))


def _cost(cost):
    return (cost.launches, cost.estimated_cycles, cost.payload_words)


def _json_cost(cost):
    return (cost["launches"], cost["estimated_cycles"], cost["payload_words"])


def assert_matches_driver(schedule, lowered, document):
    """Compares every record of a schedule and its lowering, field by field, with the driver's
    JSON document of the same schedule."""
    expected = document["schedule"]
    assert schedule.tile_count == expected["tile_count"]
    assert len(schedule.phases) == len(expected["phases"])
    for index, (phase, json_phase) in enumerate(zip(schedule.phases, expected["phases"])):
        assert phase.kind == json_phase["kind"], index
        if phase.kind == "exchange":
            assert [(t.source_tile, t.destination_tile, t.tensor, t.bytes) for t in phase.transfers] == [
                (t["source_tile"], t["destination_tile"], t["tensor"], t["bytes"])
                for t in json_phase["transfers"]], index
        else:
            assert phase.op == json_phase["op"], index
            assert [_command_fields(c) for c in phase.commands] == [
                _json_command_fields(c) for c in json_phase["commands"]], index
    assert [_allocation_fields(a) for a in schedule.allocations] == [
        _json_allocation_fields(a) for a in expected["allocations"]]
    assert schedule.peak_sram == {entry["tile"]: entry["bytes"] for entry in expected["peak_sram"]}

    assert len(lowered.exchanges) == len(document["exchange_phases"])
    for phase, json_phase in zip(lowered.exchanges, document["exchange_phases"]):
        assert phase.phase == json_phase["phase"]
        assert _cost(phase.cost) == _json_cost(json_phase["cost"])
        assert len(phase.epochs) == len(json_phase["epochs"])
        for epoch, json_epoch in zip(phase.epochs, json_phase["epochs"]):
            assert epoch.slots == json_epoch["slots"]
            assert _cost(epoch.cost) == _json_cost(json_epoch["cost"])
            assert [(g.source_tile, g.destination_tiles, g.tensor, g.bytes, g.addressing.name.lower())
                    for g in epoch.groups] == [
                (g["source_tile"], g["destination_tiles"], g["tensor"], g["bytes"], g["addressing"])
                for g in json_epoch["groups"]]

    rows = document["exchange_rows"]
    assert len(lowered.tile_programs) == len(document["tile_programs"])
    for program, json_program in zip(lowered.tile_programs, document["tile_programs"]):
        assert program.tile == json_program["tile"]
        assert len(program) == len(json_program["steps"])
        for step, json_step in zip(program.steps, json_program["steps"]):
            assert step.kind == json_step["kind"]
            assert step.phase == json_step["phase"]
            if step.kind == "exchange":
                assert step.epoch == json_step["epoch"]
                assert np.array_equal(step.row, np.array(rows[json_step["row"]], dtype=np.uint32))
            elif step.kind == "idle":
                assert step.op == json_step["op"]
            else:
                command = step.command
                assert (command.op, command.specialization.operation, command.output, command.output_address,
                        command.inputs, command.input_addresses, command.arguments) == (
                    json_step["op"], json_step["operation"], json_step["output"], json_step["output_address"],
                    json_step["inputs"], json_step["input_addresses"], json_step["arguments"])
