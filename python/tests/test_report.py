"""The JSON export, the views, live SRAM, the summary and the log sink."""
import json
import sys

import pytest

import vek

from conftest import checked, small_gemm_config


def test_json_export_is_the_driver_document(small_gemm):
    lowered = checked(small_gemm.schedule)
    document = json.loads(vek.schedule_json(small_gemm.schedule, lowered, command="gemm"))
    assert (document["format"], document["version"], document["command"]) == ("vek-driver-schedule", 1, "gemm")
    assert len(document["schedule"]["allocations"]) == len(small_gemm.schedule.allocations)
    assert {entry["tensor"] for entry in document["tensors"]} == {e.tensor for e in vek.describe_tensors(small_gemm.schedule)}


def test_memory_view_and_trace(small_gemm):
    schedule = small_gemm.schedule
    page = vek.memory_view(schedule, title="small gemm", tile=3,
                           windows=[("data", vek.MemoryArena(base=0xA0000, limit=0xE8000))])
    assert page.startswith("<!DOCTYPE html>") and 'id="vek-data"' in page and "small gemm" in page
    trace = json.loads(vek.trace(schedule, schedule.lower_exchanges(), clock_mhz=500, title="small gemm"))
    assert trace["traceEvents"]
    with pytest.raises(vek.GraphError, match="^invalid graph: trace clock rate must be positive$"):
        vek.trace(schedule, schedule.lower_exchanges(), clock_mhz=0)


def test_sram_usage_and_summary_agree(small_gemm):
    usage = vek.sram_usage(small_gemm.schedule)
    peak = usage.peak
    assert usage.live_bytes(peak.tile, peak.phase) == peak.bytes == max(usage.tile_peaks().values())
    text = vek.summary(small_gemm.schedule, small_gemm.schedule.lower())
    assert f"SRAM peak:        {peak.bytes} bytes on tile {peak.tile} in phase {peak.phase}" in text
    assert f"phases:           {len(small_gemm.schedule.phases)} " in text
    assert "tile programs:    16 " in text


def test_tensor_names_carry_the_steps(small_gemm):
    steps = [vek.ScheduleStep(name="gemm", phases=len(small_gemm.schedule.phases),
                              allocations=len(small_gemm.schedule.allocations))]
    entries = vek.describe_tensors(small_gemm.schedule, steps)
    assert entries and all(entry.step == "gemm" for entry in entries)
    assert {entry.kind for entry in entries} >= {vek.TensorRoleKind.COMPUTED, vek.TensorRoleKind.INPUT}


def test_log_sink_receives_progress_at_its_threshold():
    info, debug = [], []
    config = small_gemm_config()
    with vek.log_sink(info.append, vek.LogLevel.INFO):
        plan = vek.plan_blocked_gemm(config)
        vek.check_schedule(plan.schedule)
    steps = [(e.message, e.fields["step"]) for e in info if e.message in ("step begun", "step done")]
    assert ("step begun", "plan_blocked_gemm") in steps and ("step done", "plan_blocked_gemm") in steps
    assert all(e.level >= vek.LogLevel.INFO and e.target == "vek_compiler" for e in info)
    graph = vek.encoder_graph(vek.EncoderConfig())
    compiled_at_info = []
    with vek.log_sink(compiled_at_info.append, vek.LogLevel.INFO):
        vek.compile(graph)
        with vek.log_sink(debug.append, vek.LogLevel.DEBUG):  # the inner sink takes over for its block
            vek.compile(graph)
    assert [e.message for e in debug if e.level == vek.LogLevel.DEBUG] == ["planned tile SRAM"]
    assert [e.message for e in compiled_at_info] == ["compiling graph", "graph compilation completed"]
    count = len(info)
    vek.plan_blocked_gemm(config)
    assert len(info) == count


def test_failing_sink_is_reported_and_the_call_goes_on(monkeypatch):
    def fail(event):
        raise RuntimeError("sink failed")

    reported = []
    monkeypatch.setattr(sys, "unraisablehook", reported.append)
    with vek.log_sink(fail):
        plan = vek.plan_blocked_gemm(small_gemm_config())
    assert reported and all(str(report.exc_value) == "sink failed" for report in reported)
    checked(plan.schedule)
