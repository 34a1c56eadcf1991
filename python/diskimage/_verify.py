"""Checking images and chains: diskimage.verify(), with the findings and
the verdict of `dsktool verify` (its text lines and its --json fields)."""

from __future__ import annotations

from typing import Any, Dict, List, NamedTuple, Optional, Sequence, Tuple, Union

from . import _diskimage
from ._image import FLAG_MODIFIED, Header, PathArg, _header, _path, _paths

# The exit statuses dsktool verify gives each verdict.
_STATUS = {"intact": 0, "damaged": 1, "modified since packing": 3, "cannot read": 4}


class ImageCheck(NamedTuple):
    """What verify found about one image of the chain (the image first).

    ``link`` is the link to the next image: "ok", "mismatch" (the next image
    given is not this one's parent), "not given" (a difference image whose
    parent was not given) or "none" (no parent declared, none given);
    ``parent`` the next image's path and ``parent_md5`` its digest (None
    without one); ``expects`` the parent digest this image's header names.

    ``state`` is "ok" (the data matches the stored digest), "ok, absent
    tail" (it matches over blocks 0 to covered_blocks-1 and every later
    block is absent: the source was shorter than the geometry), "modified"
    (FLAG_MODIFIED is set: written since the digest was made, so the digest
    no longer applies; every block still read), "digest mismatch",
    "unreadable" (block first_unreadable could not be read, read_code says
    why) or "not read" (a difference image whose parent was not given).
    """

    name: str
    link: str
    parent: Optional[str]
    parent_md5: Optional[str]
    expects: str
    state: str
    modified: bool
    md5: str
    computed_md5: Optional[str]
    total_blocks: int
    covered_blocks: Optional[int]
    first_unreadable: Optional[int]
    read_code: Optional[int]
    header: Header

    def as_dict(self) -> Dict[str, Any]:
        """The image's object in `dsktool verify --json`'s "chain" list."""
        out: Dict[str, Any] = {"name": self.name, "link": self.link, "parent": self.parent,
                               "state": self.state, "modified": self.modified, "md5": self.md5}
        if self.computed_md5 is not None:
            out["computed_md5"] = self.computed_md5
        if self.covered_blocks is not None:
            out["covered_blocks"] = self.covered_blocks
        if self.first_unreadable is not None:
            out["first_unreadable"] = self.first_unreadable
            out["read_code"] = self.read_code
        return out


class VerifyResult(NamedTuple):
    """The outcome of verify().

    ``verdict`` is "intact", "damaged", "modified since packing" (nothing
    wrong except that an image was written since its digest was made) or
    "cannot read" (a difference image without its parent); ``reason`` what
    the verdict line says after the verdict (empty for intact); ``status``
    the exit status dsktool verify gives it (0, 1, 3, 4).  ``chain`` holds
    an ImageCheck per image, the image first; ``warnings`` names parents
    written since their digest was made, whose children may read changed
    data.  ``lines`` (and ``str(result)``) are the report as `dsktool
    verify` prints it; ``as_dict()`` is its --json object.
    """

    image: str
    chain: Tuple[ImageCheck, ...]
    warnings: Tuple[str, ...]
    verdict: str
    reason: str
    status: int
    lines: Tuple[str, ...]

    @property
    def intact(self) -> bool:
        """True only for the verdict "intact"."""
        return self.verdict == "intact"

    def __bool__(self) -> bool:
        return self.intact

    def __str__(self) -> str:
        return "\n".join(self.lines)

    def as_dict(self) -> Dict[str, Any]:
        """The object `dsktool verify --json` prints."""
        return {"image": self.image, "chain": [c.as_dict() for c in self.chain],
                "warnings": list(self.warnings), "verdict": self.verdict,
                "reason": self.reason, "status": self.status}


def _check(finding: Dict[str, Any], parent: Optional[Dict[str, Any]]) -> ImageCheck:
    header = _header(finding["header"])
    data = finding["data"]
    modified = bool(header.flags & FLAG_MODIFIED)
    if data == "not read":
        state = "not read"
    elif modified and data != "unreadable":
        state = "modified"
    else:
        state = {"match": "ok", "match tail": "ok, absent tail", "mismatch": "digest mismatch",
                 "unreadable": "unreadable"}[data]
    return ImageCheck(
        name=finding["path"], link=finding["link"],
        parent=parent["path"] if parent is not None else None,
        parent_md5=finding["parent_has"].hex() if parent is not None else None,
        expects=header.parent_md5, state=state, modified=modified, md5=header.md5,
        computed_md5=finding["computed"].hex() if data != "not read" else None,
        total_blocks=header.total_blocks,
        covered_blocks=finding["covered_blocks"] if data == "match tail" else None,
        first_unreadable=finding["first_unreadable"] if data == "unreadable" else None,
        read_code=finding["read_code"] if data == "unreadable" else None,
        header=header)


def _link_line(c: ImageCheck) -> Optional[str]:
    if c.link == "ok":
        return f"link {c.name} -> {c.parent}: ok"
    if c.link == "mismatch":
        return (f"link {c.name} -> {c.parent}: mismatch ({c.name} expects {c.expects}, "
                f"{c.parent} has {c.parent_md5})")
    if c.link == "not given":
        return f"link {c.name} -> (none): not given ({c.name} expects {c.expects})"
    return None


def _data_line(c: ImageCheck) -> str:
    if c.state == "modified":
        return (f"image {c.name}: modified since packing (flag 0x4): stored md5 {c.md5}, "
                f"data now {c.computed_md5}")
    if c.state == "ok":
        return f"image {c.name}: ok (md5 {c.md5})"
    if c.state == "ok, absent tail":
        last = max(c.total_blocks - 1, 0)
        # Every block absent: the digest is that of no data at all.
        covers = ("digest covers no block" if c.covered_blocks == 0
                  else f"digest covers blocks 0 to {c.covered_blocks - 1}")
        return (f"image {c.name}: ok, absent tail: blocks {c.covered_blocks} to {last} absent, "
                f"{covers} (md5 {c.md5})")
    if c.state == "digest mismatch":
        return f"image {c.name}: digest mismatch (stored {c.md5}, computed {c.computed_md5})"
    return (f"image {c.name}: block {c.first_unreadable} cannot be read: "
            f"{_diskimage.reason(c.read_code)} (code {c.read_code})")


def _judge(chain: List[ImageCheck]) -> Tuple[str, str, List[str]]:
    """The verdict, its reason and the warnings: a link at fault first, then
    a parent not given, then data at fault (the farthest image, whose damage
    explains its children's), then writes since packing."""
    link_fault = missing_parent = data_fault = modified = ""
    warnings: List[str] = []
    for level, c in enumerate(chain):
        if c.link == "mismatch" and not link_fault:
            link_fault = f"parent link {c.name} -> {c.parent} does not match"
        if c.link == "not given":
            missing_parent = c.name
        if c.state == "not read":
            continue
        if c.state == "modified":
            modified = modified or c.name
            if level > 0:
                warnings.append(f"parent {c.name} was written since its digest was made (flag 0x4): "
                                f"the images above it may read data that changed under them")
            continue
        if c.state in ("ok", "ok, absent tail"):
            continue
        data_fault = f"{c.name if level == 0 else 'parent ' + c.name}'s data does not match its stored digest"
        if c.state == "unreadable":
            data_fault += f" (first unreadable block {c.first_unreadable})"
    if link_fault:
        return "damaged", link_fault, warnings
    if missing_parent:
        return ("cannot read", f"{missing_parent} is a difference image; give its parent with --parent",
                warnings)
    if data_fault:
        return "damaged", data_fault, warnings
    if modified:
        return ("modified since packing",
                f"{modified} was written since its digest was made (flag 0x4)", warnings)
    return "intact", "", warnings


def verify(path: PathArg, parents: Union[PathArg, Sequence[PathArg]] = (),
           threads: int = 0) -> VerifyResult:
    """Reads every block of the image and of each parent, recomputes each
    image's MD5, compares it with its header, and checks every link, as
    `dsktool verify` does (the same findings, verdicts and texts).

    `parents` lists the chain from the image's own parent to the farthest.
    A parent whose digest does not match is reported (verdict "damaged"),
    not raised.  Raises Error (MissingFileError for a missing file,
    InUseError for an image being written) only when a file cannot be
    opened at all.  Each image is read on `threads` threads (0: one per
    core); the interpreter lock is released meanwhile.
    """
    if threads < 0:
        raise ValueError("threads must not be negative")
    findings = _diskimage.verify([_path(path), *_paths(parents)], int(threads))
    chain = [_check(f, findings[i + 1] if i + 1 < len(findings) else None)
             for i, f in enumerate(findings)]
    verdict, reason, warnings = _judge(chain)
    lines: List[str] = []
    for c in chain:
        link = _link_line(c)
        if link is not None:
            lines.append(link)
        if c.state != "not read":
            lines.append(_data_line(c))
    lines.append(f"verdict: {verdict}: {reason}" if reason else f"verdict: {verdict}")
    return VerifyResult(chain[0].name, tuple(chain), tuple(warnings), verdict, reason,
                        _STATUS[verdict], tuple(lines))
