"""The simulator from Python: NumPy matrices into a GEMM's placements, the run, the product back."""
import threading

import numpy as np
import pytest

import vek

from conftest import small_gemm_config


def loaded_gemm(seed):
    """A small FP16 GEMM's plan and a machine holding random operands: (config, plan, left, right, machine)."""
    config = small_gemm_config(data_type=vek.GemmDataType.f16())
    plan = vek.plan_blocked_gemm(config)
    rng = np.random.default_rng(seed)
    left = rng.uniform(-1, 1, (config.rows, config.inner_dimension)).astype(np.float32)
    right = rng.uniform(-1, 1, (config.inner_dimension, config.columns)).astype(np.float32)
    machine = vek.sim.Machine(plan.schedule.tile_count)
    vek.sim.load_blocks(machine, plan.left, left, arrangement=vek.sim.Arrangement.PANELS)
    vek.sim.load_blocks(machine, plan.right, right)
    return config, plan, left, right, machine


def test_a_simulated_gemm_computes_the_numpy_product():
    config, plan, left, right, machine = loaded_gemm(7)

    report = vek.sim.simulate(machine, plan.schedule)

    assert report.data_flow == [] and report.commands > 0
    product = vek.sim.read_blocks(machine, plan.output, config.rows, config.columns)
    expected = left.astype(np.float16).astype(np.float64) @ right.astype(np.float16).astype(np.float64)
    assert np.max(np.abs(product - expected)) < 0.05 * np.max(np.abs(expected))


def test_a_load_outside_the_matrix_raises():
    plan = vek.plan_blocked_gemm(small_gemm_config(data_type=vek.GemmDataType.f16()))
    machine = vek.sim.Machine(plan.schedule.tile_count)
    with pytest.raises(vek.sim.SimulationError, match="^simulation failed: "):
        vek.sim.load_blocks(machine, plan.right, np.zeros((2, 2), dtype=np.float32))
    with pytest.raises(vek.sim.SimulationError, match="matrix reaches beyond"):
        vek.sim.read_blocks(machine, plan.output, 60000, 60000)
    with pytest.raises(ValueError, match="tile_count"):
        vek.sim.Machine(70000)


def test_a_machine_runs_one_simulation_at_a_time():
    # The run releases the GIL; a second use of the same machine meanwhile must be refused, not
    # race with it and return wrong numbers.
    config, plan, _, _, machine = loaded_gemm(11)
    alone = vek.sim.simulate(machine, plan.schedule)
    expected = vek.sim.read_blocks(machine, plan.output, config.rows, config.columns)

    refusals = []
    reports = []

    def run(barrier):
        barrier.wait()
        try:
            reports.append(vek.sim.simulate(machine, plan.schedule))
        except RuntimeError as error:
            refusals.append(str(error))

    for _ in range(200):
        barrier = threading.Barrier(2)
        threads = [threading.Thread(target=run, args=(barrier,)) for _ in range(2)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        if refusals:
            break

    assert refusals and set(refusals) == {"the machine is being run by another call"}
    assert all(report.data_flow == alone.data_flow == [] for report in reports)
    np.testing.assert_array_equal(vek.sim.read_blocks(machine, plan.output, config.rows, config.columns), expected)
