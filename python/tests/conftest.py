from __future__ import annotations

import sys
from pathlib import Path
from typing import Iterator

import pytest

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent))  # the package from the tree unless one is installed first

import ridizivo  # noqa: E402
from simenv import DEVICES, SimEnv, program  # noqa: E402


@pytest.fixture(scope="session")
def sim(tmp_path_factory: pytest.TempPathFactory) -> Iterator[SimEnv]:
    for rel in ("p2p/rdz_p2p_server", "sim/rdz_camera_sim"):
        if not program(rel).is_file():
            pytest.skip(f"{rel} is not built")
    env = SimEnv(DEVICES, sd_folder=str(tmp_path_factory.mktemp("sdcard"))).start()
    ridizivo.init()
    try:
        yield env
    finally:
        ridizivo.deinit()
        env.stop()
