"""The simulator from Python: NumPy matrices into a GEMM's placements, the run, the product back."""
import numpy as np
import pytest

import vek

from conftest import small_gemm_config


def test_a_simulated_gemm_computes_the_numpy_product():
    config = small_gemm_config(data_type=vek.GemmDataType.f16())
    plan = vek.plan_blocked_gemm(config)
    rng = np.random.default_rng(7)
    left = rng.uniform(-1, 1, (config.rows, config.inner_dimension)).astype(np.float32)
    right = rng.uniform(-1, 1, (config.inner_dimension, config.columns)).astype(np.float32)
    machine = vek.sim.Machine(plan.schedule.tile_count)
    vek.sim.load_blocks(machine, plan.left, left, arrangement=vek.sim.Arrangement.PANELS)
    vek.sim.load_blocks(machine, plan.right, right)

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
    with pytest.raises(ValueError, match="tile_count"):
        vek.sim.Machine(70000)
