"""Checking images and chains: diskimage.verify()."""

from __future__ import annotations

from typing import List, NamedTuple, Optional, Sequence, Tuple, Union

from . import _diskimage
from ._image import FLAG_MODIFIED, Header, PathArg, _header, _path, _paths


class LinkCheck(NamedTuple):
    """The link from one image of the chain to the next.

    ``state`` is "ok", "mismatch" (the next image given is not this one's
    parent), "not given" (a difference image whose parent was not given) or
    "none" (no parent declared, none given).  ``expects`` is the parent
    digest the image's header names, ``found`` the next image's digest
    (None when no next image was given).
    """

    image: str
    parent: Optional[str]
    state: str
    expects: str
    found: Optional[str]


class ImageCheck(NamedTuple):
    """What verify found about one image's data.

    ``state`` is "ok" (the data matches the stored digest), "absent tail"
    (it matches over blocks 0 to covered_blocks-1 and every later block is
    absent: the source was shorter than the geometry), "digest mismatch",
    "unreadable" (block first_unreadable could not be read, read_code says
    why) or "not checked" (a difference image whose parent was not given).
    ``modified`` is the header's FLAG_MODIFIED: the data was written since
    the digest was made, so a mismatch is expected rather than damage.
    """

    image: str
    state: str
    stored_md5: str
    computed_md5: Optional[str]
    total_blocks: int
    covered_blocks: int
    first_unreadable: Optional[int]
    read_code: int
    modified: bool
    header: Header


class VerifyResult(NamedTuple):
    """The outcome of verify().

    ``verdict`` is "intact", "modified since packing" (intact except that
    an image was written since its digest was made), "damaged" or "cannot
    read", as `dsktool verify` says it; ``message`` is the whole verdict
    line after "verdict: ".  ``str(result)`` gives the report lines as
    `dsktool verify` prints them.  ``warnings`` names parents written since
    their digest was made, whose children may read changed data.
    """

    verdict: str
    message: str
    links: Tuple[LinkCheck, ...]
    images: Tuple[ImageCheck, ...]
    warnings: Tuple[str, ...]
    lines: Tuple[str, ...]

    @property
    def intact(self) -> bool:
        """True only for the verdict "intact"."""
        return self.verdict == "intact"

    def __bool__(self) -> bool:
        return self.intact

    def __str__(self) -> str:
        return "\n".join(self.lines)


def _link_line(link: LinkCheck) -> Optional[str]:
    if link.state == "ok":
        return f"link {link.image} -> {link.parent}: ok"
    if link.state == "mismatch":
        return (f"link {link.image} -> {link.parent}: mismatch ({link.image} expects "
                f"{link.expects}, {link.parent} has {link.found})")
    if link.state == "not given":
        return f"link {link.image} -> (none): not given ({link.image} expects {link.expects})"
    return None


def _image_line(check: ImageCheck) -> str:
    name = check.image
    if check.state == "ok":
        return f"image {name}: ok (md5 {check.stored_md5})"
    if check.state == "absent tail":
        last = max(check.total_blocks - 1, 0)
        return (f"image {name}: ok, absent tail: blocks {check.covered_blocks} to {last} absent, "
                f"digest covers blocks 0 to {check.covered_blocks - 1} (md5 {check.stored_md5})")
    if check.state == "digest mismatch":
        return (f"image {name}: digest mismatch (stored {check.stored_md5}, "
                f"computed {check.computed_md5})")
    reason = _diskimage.reason(check.read_code)
    return (f"image {name}: block {check.first_unreadable} cannot be read: {reason} "
            f"(code {check.read_code})")


def verify(path: PathArg, parents: Union[PathArg, Sequence[PathArg]] = ()) -> VerifyResult:
    """Reads every block of the image and of each parent, recomputes each
    image's MD5, compares it with its header, and checks every link.

    `parents` lists the chain from the image's own parent to the farthest.
    A parent whose digest does not match is reported (verdict "damaged"),
    not raised.  Raises Error (MissingFileError for a missing file) only
    when a file cannot be opened at all.  The interpreter lock is released
    while it reads.
    """
    findings = _diskimage.verify([_path(path), *_paths(parents)])
    links: List[LinkCheck] = []
    images: List[ImageCheck] = []
    lines: List[str] = []
    warnings: List[str] = []
    link_fault = missing_parent = data_fault = ""
    modified_images: List[str] = []
    for level, f in enumerate(findings):
        header = _header(f["header"])
        parent = findings[level + 1]["path"] if level + 1 < len(findings) else None
        link = LinkCheck(f["path"], parent, f["link"], header.parent_md5,
                         f["parent_has"].hex() if parent is not None else None)
        links.append(link)
        line = _link_line(link)
        if line is not None:
            lines.append(line)
        if link.state == "mismatch" and not link_fault:
            link_fault = f"parent link {link.image} -> {link.parent} does not match"
        if link.state == "not given":
            missing_parent = link.image
        checked = f["data"] != "not checked"
        check = ImageCheck(f["path"], f["data"], header.md5,
                           f["computed"].hex() if checked else None, header.total_blocks,
                           f["covered_blocks"],
                           f["first_unreadable"] if f["data"] == "unreadable" else None,
                           f["read_code"], bool(header.flags & FLAG_MODIFIED), header)
        images.append(check)
        if header.flags & FLAG_MODIFIED:
            modified_images.append(f["path"])
            if level > 0:
                warnings.append(f"parent {f['path']} was written since its digest was made; "
                                f"its children may read changed data")
        if not checked:
            continue
        lines.append(_image_line(check))
        written = check.modified and check.state == "digest mismatch"
        if check.state in ("digest mismatch", "unreadable") and not written:
            who = check.image if level == 0 else f"parent {check.image}"
            data_fault = f"{who}'s data does not match its stored digest"
            if check.state == "unreadable":
                data_fault += f" (first unreadable block {check.first_unreadable})"
    if link_fault:
        verdict, message = "damaged", f"damaged: {link_fault}"
    elif missing_parent:
        verdict = "cannot read"
        message = (f"cannot read: {missing_parent} is a difference image; "
                   f"give its parent with --parent")
    elif data_fault:
        verdict, message = "damaged", f"damaged: {data_fault}"
    elif modified_images:
        verdict = "modified since packing"
        message = f"modified since packing: {', '.join(modified_images)}"
    else:
        verdict, message = "intact", "intact"
    lines.append(f"verdict: {message}")
    return VerifyResult(verdict, message, tuple(links), tuple(images), tuple(warnings),
                        tuple(lines))
