"""diskimage.open() of images named by URL, against a real nginx on
127.0.0.1 over HTTP and HTTPS (tests/e2e/remote_servers.py, with the test CA
it makes): the bytes, the refusal to write, the errors, and a local
difference image over a remote base."""

import os
import subprocess
import sys

import pytest

import diskimage
from conftest import DSKTOOL, disk_bytes, write_file

SOURCE_DIR = os.environ.get("DISKIMAGE_SOURCE_DIR", "")
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "e2e"))
remote_servers = pytest.importorskip("remote_servers")

GEOMETRY = (4, 16, 63)
SIZE = 4 * 16 * 63 * 512


@pytest.fixture(scope="module")
def served(tmp_path_factory):
    why = remote_servers.available()
    if why:
        pytest.skip(why)
    root = tmp_path_factory.mktemp("served")
    data = disk_bytes(SIZE, seed=21)
    diskimage.pack(write_file(root / "disk.raw", data), str(root / "disk.img"), geometry=GEOMETRY)
    with remote_servers.RemoteServers(str(root)) as servers:
        diskimage.configure_remote(ca_file=servers.ca.ca_file)
        yield servers, data
    diskimage.configure_remote()


@pytest.mark.parametrize("scheme", ["http", "https"])
def test_open_url_reads_the_disk(served, scheme):
    servers, data = served
    url = (servers.http_url if scheme == "http" else servers.https_url) + "/disk.img"
    with diskimage.open(url) as image:
        assert image.path == url
        assert image.read(0, image.size) == data
        assert not image.writable


def test_a_url_is_never_opened_for_writing(served):
    servers, _ = served
    with pytest.raises(diskimage.Error) as caught:
        diskimage.open(servers.http_url + "/disk.img", writable=True)
    assert not isinstance(caught.value, diskimage.MissingFileError)


def test_a_missing_object_names_the_url_without_secrets(served):
    servers, _ = served
    port = servers.nginx.http_port
    url = f"http://alice:pa55word@127.0.0.1:{port}/none.img?X-Amz-Signature=feedface"
    with pytest.raises(diskimage.MissingFileError) as caught:
        diskimage.open(url)
    text = str(caught.value)
    assert f"http://127.0.0.1:{port}/none.img" in text
    assert "pa55word" not in text and "feedface" not in text


@pytest.mark.skipif(not DSKTOOL, reason="dsktool not built")
def test_local_child_over_a_remote_base(served, tmp_path):
    servers, data = served
    url = servers.https_url + "/disk.img"
    child = str(tmp_path / "child.img")
    subprocess.run([DSKTOOL, "-q", "create", child, "--parent", url, "--ca-file", servers.ca.ca_file],
                   check=True)
    with diskimage.open(child, parents=[url], writable=True) as image:
        image.write(1000, b"changed")
    with diskimage.open(child, parents=[url]) as image:
        expected = data[:1000] + b"changed" + data[1007:]
        assert image.read(0, image.size) == expected


def test_repr_and_errors_hold_no_secrets(served):
    servers, _ = served
    port = servers.nginx.http_port
    url = f"http://alice:pa55word@127.0.0.1:{port}/disk.img?X-Amz-Signature=feedface"
    with diskimage.open(url) as image:
        with image.file() as f:
            shown = repr(image) + str(image) + repr(f)
    assert f"http://127.0.0.1:{port}/disk.img" in shown
    assert "pa55word" not in shown and "feedface" not in shown and "alice" not in shown


@pytest.mark.parametrize("kind, cause", [
    ("status500", "HTTP 500 Internal Server Error after 3 attempts"),
    ("gzip", "the server sent the bytes with Content-Encoding: gzip, though the request accepts identity only"),
])
def test_a_failed_read_names_the_url_and_its_cause(served, kind, cause):
    servers, data = served
    url = servers.proxy_url + "/disk.img"
    diskimage.configure_remote(ca_file=servers.ca.ca_file, retries=2, readahead=0)
    try:
        with diskimage.open(url) as image:
            assert image.read(0, 4096) == data[:4096]
            servers.proxy.fault(kind, path="/disk.img", count=1000)
            with pytest.raises(diskimage.Error) as caught:
                image.read(image.size - 65536, 65536)
    finally:
        servers.proxy.reset()
        diskimage.configure_remote(ca_file=servers.ca.ca_file)
    assert str(caught.value).count(url) == 1  # named once, as the file
    assert caught.value.filename == url
    assert cause in str(caught.value)
