"""GFEX market data from the FPGA card, as NumPy arrays (type stub of the extension module)."""

import os
from types import TracebackType
from typing import Dict, List, Literal, Optional, Tuple, Type, TypedDict, Union, overload

import numpy as np
import numpy.typing as npt

__version__: str

L1_DTYPE: np.dtype
"""The packed Level-1 record, 101 bytes: contract_no <u2, contract_name S20, send_time S13,
last_price <f8, last_match_qty <u4, total_match_qty <u4, turn_over <f8, open_interest <u4,
open_interest_change <i4, bid_price <f8, bid_qty <i4, ask_price <f8, ask_qty <i4,
avg_price <f8, update_flag <i2."""

L2_DTYPE: np.dtype
"""The packed five-level Level-2 record, 228 bytes: contract_name S20, last_price,
last_match_qty, match_total_qty, turn_over, open_interest, open_interest_change,
gen_time S16, bid1_px/bid1_vol .. bid5_px/bid5_vol, ask1_px/ask1_vol .. ask5_px/ask5_vol,
buy_imply_qty_1..5, sell_imply_qty_1..5."""

KIND_L1: int
"""An entry of poll(with_order=True)'s order array: a Level-1 record."""
KIND_L2: int
"""An entry of poll(with_order=True)'s order array: a Level-2 record."""
NO_VALUE: float
"""The library's "no value" price (the largest double), e.g. the previous settlement of a spread."""
MAX_POLL_RECORDS: int
"""The largest max_records poll() takes."""

class Error(Exception):
    """Base class of the errors this module raises itself."""

class StartError(Error):
    """start() failed: VemoStart answered `code` (-1 no path, -2 a step of the start-up failed)."""

    code: int
    message: str
    def __init__(self, code: int, message: str) -> None: ...

class Stopped(Error):
    """SIGINT or SIGTERM set the library's exit flag, and poll() has handed out every record it held."""

class _StaticInfo(TypedDict):
    # Only in this stub: static_info() returns a plain dict with these keys.
    contract_no: int
    contract_name: str
    trade_date: int
    init_open_interst: int
    limit_up_px: float
    limit_down_px: float
    last_settlement_price: float
    last_closing_price: float

_Path = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]
_Records = npt.NDArray[np.void]

class MdApi:
    """One session of the market-data library.

    close() (or the end of a with block, or the object's collection) destroys it.
    Closing twice is harmless; any other call on a closed MdApi raises ValueError.
    """

    def __init__(self) -> None: ...
    def start(self, config_path: _Path) -> None:
        """Starts the session from an INI file (VemoStart), with the GIL released.

        Records of the start-up are held for the next poll() calls. Raises
        FileNotFoundError / PermissionError / IsADirectoryError for an unreadable
        file, ValueError for a path over 255 bytes, StartError when VemoStart fails,
        RuntimeError when start() was called on this MdApi before.
        """
    @overload
    def poll(self, max_records: int = 4096, with_order: Literal[False] = False) -> Tuple[_Records, _Records]: ...
    @overload
    def poll(self, max_records: int = 4096, *, with_order: Literal[True]) -> Tuple[_Records, _Records, npt.NDArray[np.uint8]]: ...
    @overload
    def poll(self, max_records: int, with_order: Literal[True]) -> Tuple[_Records, _Records, npt.NDArray[np.uint8]]: ...
    def static_info(self, name: Union[str, bytes]) -> Optional[_StaticInfo]:
        """A contract's static data (GetInstStaticInfo), or None where the library does not hold the name."""
    def close(self) -> None:
        """Destroys the session; closing again does nothing."""
    def __enter__(self) -> "MdApi": ...
    def __exit__(
        self,
        exc_type: Optional[Type[BaseException]],
        exc: Optional[BaseException],
        tb: Optional[TracebackType],
    ) -> None: ...
    @property
    def closed(self) -> bool:
        """True once close() has run."""
    @property
    def started(self) -> bool:
        """True once start() has succeeded."""
    @property
    def held(self) -> int:
        """Records held for the next poll() calls."""

RECORDED_L1_DTYPE: np.dtype
"""A recorded Level-1 record, 109 bytes: recv_ns <u8 (CLOCK_REALTIME nanoseconds when the
recording application received it), then the fields of L1_DTYPE at their offsets + 8."""

RECORDED_L2_DTYPE: np.dtype
"""A recorded Level-2 record, 236 bytes: recv_ns <u8, then the fields of L2_DTYPE at their offsets + 8."""

class _RecordingHeader(TypedDict):
    # Only in this stub: Recording.header is a plain dict with these keys.
    version: int
    channel: int
    trading_day: int
    start_ns: int
    file_seq: int
    library_version: str
    config: bytes
    layouts: str

class _RecordingChunks:
    def __iter__(self) -> "_RecordingChunks": ...
    def __next__(self) -> Tuple[_Records, _Records]: ...

class Recording:
    """A recording file (gfex_md_record, the recorder), read into NumPy.

    Raises ValueError when the file is not a readable recording. A file not closed
    whole is read up to its last whole chunk; damaged chunks are skipped and listed
    in problems.
    """

    def __init__(self, path: str) -> None: ...
    def read(
        self,
        start: Optional[int] = None,
        end: Optional[int] = None,
        contracts: Optional[List[str]] = None,
    ) -> Tuple[_Records, _Records]:
        """(l1, l2) of the records with start <= recv_ns < end and a name in contracts,
        in arrival order, as RECORDED_L1_DTYPE and RECORDED_L2_DTYPE arrays; decompressed
        with the GIL released."""
    def chunks(
        self,
        start: Optional[int] = None,
        end: Optional[int] = None,
        contracts: Optional[List[str]] = None,
    ) -> _RecordingChunks:
        """(l1, l2) per chunk, for files larger than memory."""
    def events(self) -> List[Tuple[int, str, Dict[str, int]]]:
        """The markers in order: (recv_ns, "index" | "lost_packet" | "gap" | "stop", details)."""
    def index(self) -> Dict[str, Dict[str, Union[int, float]]]:
        """The file's last contract index: name -> static data."""
    @property
    def header(self) -> _RecordingHeader: ...
    @property
    def problems(self) -> List[Tuple[int, str]]:
        """Damage found so far: (file offset, what)."""
    @property
    def closed_whole(self) -> bool: ...
    @property
    def stop_note(self) -> str:
        """Where and why the file's chunks end ("footer" for a file closed whole)."""
    @property
    def chunk_count(self) -> int: ...
