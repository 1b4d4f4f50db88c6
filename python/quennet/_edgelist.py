"""Edge-list files: one ``source target [weight]`` per line.

Fields are separated by blanks (spaces or tabs, where commas count as
blanks too) or, when the first edge line has a comma, by commas as in CSV
(quotes allowed; blanks around fields are dropped). ``#`` starts a comment
anywhere on a line. A UTF-8 byte-order mark is ignored. The first edge line
is a header when asked (``header=True``), or, left to the file
(``header=None``), when its first two fields are usual column names
(source/target, from/to, src/dst, u/v, node1/node2, FromNodeId/ToNodeId) or
when they are not numbers while the next line's are.

Files are read by pyarrow's multi-threaded CSV parser; whatever it does not
take as it is (mixed or ragged lines, bad weights, broken UTF-8) is read
again line by line, which names the first bad line. Both give the same
result: node labels as written, numbered in order of first appearance.
"""

from __future__ import annotations

import csv
import math
from dataclasses import dataclass
from typing import Any

import numpy as np
import numpy.typing as npt
import pyarrow as pa
import pyarrow.compute as pc
import pyarrow.csv as pacsv

IntArray = npt.NDArray[np.int64]
FloatArray = npt.NDArray[np.float64]

BOM = b"\xef\xbb\xbf"
HEADER_NAMES = {("source", "target"), ("from", "to"), ("src", "dst"), ("u", "v"), ("node1", "node2"),
                ("node_1", "node_2"), ("fromnodeid", "tonodeid"), ("source_node", "target_node")}
FIELDS = "expected 'source target [weight]'"


class InputError(Exception):
    """A problem with what the user gave, reported in one line, exit status 2."""


@dataclass
class EdgeList:
    labels: Any            # per node, as written: an int64 array when all are plain integers, else strings
    edges: IntArray        # (E, 2) node indices, in file order
    weights: FloatArray | None
    header: list[str] | None


@dataclass(frozen=True)
class Layout:
    comma: bool                # comma-separated (CSV) rather than blank-separated
    header: list[str] | None   # the header line's fields, when it is skipped
    body_start: int            # byte offset of the first edge line
    columns: int               # fields on the first edge line
    integer_labels: bool       # whether its first two fields are integers


class _Unusual(Exception):
    """The fast reader stops here; the careful one takes over."""


def fields_of(line: str, comma: bool) -> list[str]:
    text = line.split("#", 1)[0]
    if not text.strip():
        return []
    if comma:
        return [field.strip() for field in next(csv.reader([text]))]
    return text.replace(",", " ").split()


def read_edge_list(data: bytes, source: str, weighted: bool = False, header: bool | None = None,
                   third: str = "weight", fourth: bool = False) -> EdgeList:
    """``weighted``: read the third field as a positive number (a missing one
    counts 1), named `third` in messages (a weight or a length); otherwise a
    third field is ignored, so that files whose third column is something
    else (a sign, a time) load as they are. ``fourth``: a fourth field is
    let through and ignored (the curvature column of a flow's output)."""
    if data.startswith(BOM):
        data = data[len(BOM):]
    if b"\r" in data:
        data = data.replace(b"\r\n", b"\n")
    layout = _layout(data, source, header)
    if layout is None:
        raise InputError(f"{source}: no edges between distinct nodes")
    most = 4 if fourth else 3
    try:
        return _fast(data, layout, weighted, most)
    except _Unusual:
        return _careful(data, source, layout, weighted, third, most)


def _lines(data: bytes, start: int = 0) -> Any:
    """(number, offset, line) of each line from byte `start` on."""
    number, offset = 1, 0
    while offset < len(data):
        end = data.find(b"\n", offset)
        end = len(data) if end < 0 else end
        if offset >= start:
            yield number, offset, data[offset:end]
        number, offset = number + 1, end + 1


def _decode(raw: bytes, source: str, number: int) -> str:
    try:
        return raw.decode("utf-8")
    except UnicodeDecodeError:
        raise InputError(f"{source}:{number}: not UTF-8 text") from None


def _is_number(text: str) -> bool:
    try:
        float(text)
    except ValueError:
        return False
    return True


def _layout(data: bytes, source: str, header: bool | None) -> Layout | None:
    """The dialect and header, from the first two edge lines; None when the
    file holds no edge line at all."""
    found: list[tuple[int, str]] = []
    for number, offset, raw in _lines(data):
        line = _decode(raw, source, number)
        if line.split("#", 1)[0].strip():
            found.append((offset, line))
            if len(found) == 2:
                break
    if not found:
        return None
    offset, line = found[0]
    comma = "," in line.split("#", 1)[0]
    first = fields_of(line, comma)
    second = fields_of(found[1][1], comma) if len(found) > 1 else None
    if header is None:
        named = len(first) >= 2 and (first[0].lower(), first[1].lower()) in HEADER_NAMES
        words = (len(first) >= 2 and not _is_number(first[0]) and not _is_number(first[1]) and second is not None
                 and len(second) >= 2 and _is_number(second[0]) and _is_number(second[1]))
        header = named or words
    skipped = None
    if header:
        if len(found) == 1:
            return None
        skipped = first
        offset, line = found[1]
        first = fields_of(line, comma)
    integers = len(first) >= 2 and all(field.lstrip("-").isdigit() for field in first[:2])
    return Layout(comma, skipped, offset, len(first), integers)


# ------------------------------------------------------------------ careful


def _careful(data: bytes, source: str, layout: Layout, weighted: bool, third: str = "weight",
             most: int = 3) -> EdgeList:
    index: dict[str, int] = {}
    pairs: list[tuple[int, int]] = []
    weights: list[float] = []
    for number, _, raw in _lines(data, layout.body_start):
        fields = fields_of(_decode(raw, source, number), layout.comma)
        if not fields:
            continue
        if not 2 <= len(fields) <= most:
            expected = FIELDS if most == 3 else FIELDS[:-1] + " [curvature]'"
            raise InputError(f"{source}:{number}: {expected}, got {len(fields)} fields")
        weight = 1.0
        if weighted and len(fields) >= 3:
            try:
                weight = float(fields[2])
            except ValueError:
                raise InputError(f"{source}:{number}: {third} {fields[2]!r} is not a number") from None
            if not (math.isfinite(weight) and weight > 0):
                raise InputError(f"{source}:{number}: {third} {fields[2]!r} must be finite and positive")
        u, v = (index.setdefault(label, len(index)) for label in fields[:2])
        pairs.append((u, v))
        weights.append(weight)
    if not any(u != v for u, v in pairs):
        raise InputError(f"{source}: no edges between distinct nodes")
    return EdgeList(_plain_integers(pa.array(list(index), type=pa.string())), np.array(pairs, dtype=np.int64),
                    np.array(weights) if weighted else None, layout.header)


# --------------------------------------------------------------------- fast


def _fast(data: bytes, layout: Layout, weighted: bool, most: int = 3) -> EdgeList:
    if not 2 <= layout.columns <= most:
        raise _Unusual
    body = data[layout.body_start:]
    if b"#" in body:
        body = _strip_comments(body)
    names = ["source", "target", "weight", "fourth"][:layout.columns]
    wanted = names if weighted else names[:2]
    table, integers = None, False
    for delimiter, text in _dialects(body, layout.comma):
        owned = _arrow_owned(text)
        integers = layout.integer_labels and _plain_integer_fields(text, delimiter)
        for label_type in (pa.int64(), pa.string()) if integers else (pa.string(),):
            types = {"source": label_type, "target": label_type, "weight": pa.float64() if weighted else pa.string(),
                     "fourth": pa.string()}
            try:
                table = pacsv.read_csv(
                    owned,
                    read_options=pacsv.ReadOptions(column_names=names),
                    parse_options=pacsv.ParseOptions(delimiter=delimiter, quote_char='"' if layout.comma else False),
                    convert_options=pacsv.ConvertOptions(column_types={k: types[k] for k in names},
                                                         include_columns=wanted))
            except (pa.ArrowInvalid, pa.ArrowTypeError):
                continue
            integers = label_type == pa.int64()
            break
        if table is not None:
            break
    if table is None:
        raise _Unusual
    if table.num_rows == 0 or any(table[name].null_count for name in wanted):
        raise _Unusual
    weights = None
    if weighted:
        weights = (_numbers(table["weight"], np.float64) if layout.columns >= 3 else np.ones(table.num_rows))
        if not np.all(np.isfinite(weights) & (weights > 0)):
            raise _Unusual
    if integers:
        labels, edges = _number_integers(_numbers(table["source"], np.int64), _numbers(table["target"], np.int64))
    else:
        labels, edges = _number_strings(table["source"], table["target"], trim=layout.comma)
    if not np.any(edges[:, 0] != edges[:, 1]):
        raise _Unusual
    return EdgeList(labels, edges, weights, layout.header)


def _arrow_owned(data: bytes) -> pa.Buffer:
    """A copy of `data` that Arrow owns. When the parser fails it returns at
    once, while its read-ahead tasks may still hold the input on Arrow's
    threads; a buffer wrapping a Python object needs the interpreter lock to
    be let go, and a task letting it go while the interpreter shuts down
    aborts the process ("terminate called without an active exception")."""
    buffer = pa.allocate_buffer(len(data))
    pa.FixedSizeBufferWriter(buffer).write(data)
    return buffer


def _numbers(column: Any, dtype: Any) -> Any:
    """A column without nulls as numpy sees it, read off Arrow's buffer:
    Arrow's own conversion imports pandas, a tenth of a second or more of a
    command-line run."""
    array = column.combine_chunks() if isinstance(column, pa.ChunkedArray) else column
    width = np.dtype(dtype).itemsize
    return np.frombuffer(array.buffers()[1], dtype=dtype, count=len(array), offset=array.offset * width)


def _dialects(body: bytes, comma: bool) -> Any:
    """(delimiter, text) to try in turn. A file of single tabs (or single
    spaces) is parsed as it is: a doubled, leading or trailing one gives a
    line of the wrong width, which the parser refuses, and the blanks are
    then evened out first."""
    if comma:
        yield ",", body
        return
    has_tab, has_space = b"\t" in body, b" " in body
    if b"," not in body and has_tab != has_space:
        yield ("\t" if has_tab else " "), body
    yield " ", _blank_separated(body)


def _strip_comments(body: bytes) -> bytes:
    """Everything from a '#' to the end of its line goes."""
    chars = np.frombuffer(body, dtype=np.uint8)
    newline = chars == 10
    hashes = np.cumsum(chars == 35)
    # Hashes counted before each line's start; a char is in a comment when
    # its line has a hash at or before it.
    line = np.cumsum(newline) - newline
    starts = np.concatenate([[0], np.flatnonzero(newline) + 1])
    before = np.concatenate([[0], hashes])[starts]
    comment = (hashes - before[line] > 0) & ~newline
    kept: bytes = chars[~comment].tobytes()
    return kept


def _blank_separated(body: bytes) -> bytes:
    """Runs of blanks (and commas) become one space, and none is left at
    either end of a line."""
    chars = np.frombuffer(body.translate(bytes.maketrans(b"\t,", b"  ")), dtype=np.uint8)
    blank_at = chars == 32
    previous = np.concatenate([[True], (chars[:-1] == 32) | (chars[:-1] == 10)])
    # The next char that is not a blank: a blank followed, after more
    # blanks, by the end of its line is a trailing one.
    solid = np.where(blank_at, len(chars), np.arange(len(chars)))
    next_solid = np.minimum.accumulate(solid[::-1])[::-1]
    ends_line = np.concatenate([chars, np.array([10], dtype=np.uint8)])[next_solid] == 10
    drop = blank_at & (previous | ends_line)
    kept: bytes = chars[~drop].tobytes()
    return kept


def _plain_integer_fields(body: bytes, delimiter: str) -> bool:
    """Whether every field could be an integer as written, with no sign but
    a minus, no leading zero and no '-0' (which an integer parser would take
    and the labels would not keep); letters send labels to the strings.
    Only the zeros are looked at, with what stands around them."""
    if b"+" in body:
        return False
    chars = np.frombuffer(body, dtype=np.uint8)
    newline = np.array([10], dtype=np.uint8)
    padded = np.concatenate([newline, newline, chars, newline])
    zeros = np.flatnonzero(chars == 48) + 2
    separator = np.zeros(256, dtype=bool)
    separator[[ord(delimiter), 10]] = True
    before, after = padded[zeros - 1], padded[zeros + 1]
    signed = (before == 45) & separator[padded[zeros - 2]]
    starts = separator[before] | signed
    digit_after = (after >= 48) & (after <= 57)
    return not np.any(starts & (digit_after | signed & separator[after]))


def _first_appearance(source: IntArray, target: IntArray, num_codes: int) -> tuple[IntArray, IntArray]:
    """Renumbers codes 0..k-1 by first appearance, reading the edges line by
    line, source before target: returns the old code of each new number, and
    the edges' new codes. Codes that never occur (gaps in a range of ids)
    sort last."""
    edges = len(source)
    first = np.full(num_codes, 2 * edges, dtype=np.int64)
    # Later assignments win: positions from last to first leave each code
    # with its first one.
    first[target[::-1]] = np.arange(2 * edges - 1, 0, -2)
    from_source = np.full(num_codes, 2 * edges, dtype=np.int64)
    from_source[source[::-1]] = np.arange(2 * edges - 2, -1, -2)
    np.minimum(first, from_source, out=first)
    order = np.argsort(first, kind="stable")
    rank = np.empty(num_codes, dtype=np.int64)
    rank[order] = np.arange(num_codes)
    codes = np.empty((edges, 2), dtype=np.int64)
    codes[:, 0], codes[:, 1] = rank[source], rank[target]
    return order, codes


def _number_integers(source: IntArray, target: IntArray) -> tuple[IntArray, IntArray]:
    low = int(min(source.min(), target.min()))
    high = int(max(source.max(), target.max()))
    if high - low < 4 * len(source):
        # Dense ids: a table over their range instead of a sort.
        order, codes = _first_appearance(source - low, target - low, high - low + 1)
        seen = np.zeros(high - low + 1, dtype=bool)
        seen[source - low] = True
        seen[target - low] = True
        return order[: int(seen.sum())] + low, codes
    values, inverse = np.unique(np.concatenate([source, target]), return_inverse=True)
    inverse = inverse.ravel().astype(np.int64)
    order, codes = _first_appearance(inverse[: len(source)], inverse[len(source):], len(values))
    return values[order], codes


def _number_strings(source: Any, target: Any, trim: bool) -> tuple[Any, IntArray]:
    both = pa.chunked_array(source.chunks + target.chunks).combine_chunks()
    if trim:
        both = pc.utf8_trim_whitespace(both)
    encoded = pc.dictionary_encode(both)
    codes = _numbers(encoded.indices, np.int32).astype(np.int64)
    half = len(codes) // 2
    order, numbered = _first_appearance(codes[:half], codes[half:], len(encoded.dictionary))
    return _plain_integers(encoded.dictionary.take(pa.array(order))), numbered


def _plain_integers(labels: Any) -> Any:
    """Labels that are all plain integers become an int64 array, so that they
    are written back unquoted; others stay strings."""
    if len(labels) and pc.all(pc.match_substring_regex(labels, r"^(0|-?[1-9][0-9]{0,17})$")).as_py():
        return _numbers(labels.cast(pa.int64()), np.int64)
    return labels
