"""Where the fuzz targets' seeds lie: beside each target, in fuzz/<part>/seeds/<target>/."""
import os

HERE = os.path.dirname(os.path.abspath(__file__))
PARTS = {"bitmap_fuzz": "platform", "package_fuzz": "upgrade", "feed_fuzz": "feed"}


def write(target, name, data):
    folder = os.path.join(HERE, PARTS.get(target, "codec"), "seeds", target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)
