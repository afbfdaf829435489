"""Images: facts, pixels shared through the buffer protocol, encoding like an entry."""

import numpy
import pytest
from PIL import Image

import zra
from conftest import build_archive, packed

# The sample textures as their headers describe them.
FACTS = {
    "ROAD.BMP": ("BMP", False),
    "SIGN.TGA": ("TGA", None),
    "SMOKE.TGA": ("TGA", None),
    "LOGO.JPG": ("JPEG", False),
    "SKY.DDS": ("DDS/", None),
}


def test_image_facts(samples_archive):
    with zra.open(samples_archive) as archive:
        for name, (prefix, alpha) in FACTS.items():
            info = archive[name].image
            assert info.format.startswith(prefix), name
            assert info.width > 0 and info.height > 0 and info.mips >= 1
            if alpha is not None:
                assert info.alpha == alpha, name
        assert archive["CAR_BODY.ZMD"].image is None


def test_pixels_are_shared_with_numpy_and_pillow_without_a_copy(samples_archive):
    with zra.open(samples_archive) as archive:
        entry = archive["SKY.DDS"]
        pixels = entry.pixels()
        info = entry.image
    assert pixels.size == (info.width, info.height)
    array = numpy.asarray(pixels)
    assert array.shape == (info.height, info.width, 4) and array.dtype == numpy.uint8
    # Two views of one buffer: a write through one shows in the other.
    again = numpy.asarray(pixels)
    array[0, 0] = (1, 2, 3, 4)
    assert tuple(again[0, 0]) == (1, 2, 3, 4)
    picture = Image.frombuffer("RGBA", pixels.size, pixels, "raw", "RGBA", 0, 1)
    assert picture.getpixel((0, 0)) == (1, 2, 3, 4)
    assert pixels.tobytes() == array.tobytes()
    # The PNG of the pixels decodes to the same pixels.
    assert zra.decode_png(pixels.png()).tobytes() == pixels.tobytes()


@pytest.mark.parametrize("name", ["ROAD.BMP", "SIGN.TGA", "LOGO.JPG", "SKY.DDS"])
def test_encode_in_the_entrys_format(samples_archive, name):
    with zra.open(samples_archive) as archive:
        entry = archive[name]
        original = entry.image
        picture = numpy.zeros((8, 12, 4), numpy.uint8)
        picture[..., 0] = 255
        picture[..., 3] = 255
        for given in (picture, Image.fromarray(picture), (picture.tobytes(), 12, 8)):
            args = given if isinstance(given, tuple) else (given,)
            encoded = entry.encode(*args)
            assert (encoded.width, encoded.height) == (12, 8)
            facts = zra._zra.probe(encoded.data, entry.kind, entry.name)
            assert facts["format"] == original.format
            decoded = numpy.asarray(zra._zra.decode(encoded.data, entry.kind, entry.name))
            assert decoded.shape == (8, 12, 4)
            if original.format == "JPEG" and (decoded[..., 0] == decoded[..., 2]).all():
                # A grey original stays grey: red becomes its luma.
                assert abs(int(decoded[..., 0].mean()) - 76) < 8
            else:
                # Red stays red, whatever the format loses.
                assert decoded[..., 0].min() > 200 and decoded[..., 2].max() < 60


def test_a_bad_picture_is_an_image_error(samples_archive, write):
    path = write("broken.zra", build_archive([packed("BROKEN.BMP", b"BM" + b"\xff" * 60)]))
    with zra.open(path) as archive:
        with pytest.raises(zra.ImageError) as caught:
            archive["BROKEN.BMP"].pixels()
        assert isinstance(caught.value, ValueError) and isinstance(caught.value, zra.Error)
        with pytest.raises(zra.ImageError):
            archive["BROKEN.BMP"].image
    with zra.open(samples_archive) as archive:
        with pytest.raises(ValueError):
            archive["ROAD.BMP"].encode(b"\0" * 10, 2, 2)
        with pytest.raises(zra.ImageError):
            zra.decode_png(b"\x89PNG\r\n\x1a\n" + b"\0" * 20)
