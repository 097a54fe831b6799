"""`make install` and `make uninstall` into a DESTDIR: the tree they leave, file by file.

The test runs in a private mount namespace in which the host's /usr and /etc are read-only, so
an install rule that forgot DESTDIR fails here instead of writing to the machine.
"""

import os
import shutil
import subprocess
import sys
import tempfile
import tomllib
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "system"))
import kelpdm_system as ks  # noqa: E402

BUILD_DIR = os.environ.get("KELPDM_BUILD_DIR", "")
SOURCE_DIR = ks.SOURCE_DIR
DATA = os.path.join(SOURCE_DIR, "data")

# Installed whatever the prefix: paths the programs look up themselves.
FIXED = {
    "etc/pam.d/kelpdm": (0o644, "pam.d/kelpdm"),
    "usr/local/bin/kelp-session.sh": (0o755, "kelp-session.sh"),
    "usr/share/kelpdm/backgrounds/default.jpg": (0o644, "backgrounds/default.jpg"),
}


def under_prefix(prefix):
    """Mode and source (under data/, or None for a built or generated file) of each path the
    install puts under the prefix, relative to the root."""
    p = prefix.strip("/")
    return {
        f"{p}/bin/kelpdmd": (0o755, None),
        f"{p}/bin/kelpdm-greeter": (0o755, None),
        f"{p}/lib/systemd/system/kelpdm.service": (0o644, None),
        f"{p}/lib/sysusers.d/kelpdm.conf": (0o644, "sysusers.d/kelpdm.conf"),
        f"{p}/share/kelpdm/config.toml.example": (0o644, None),
        f"{p}/share/kelpdm/greeter.toml.example": (0o644, "greeter.toml"),
        f"{p}/share/kelpdm/install-manifest": (0o644, None),
    }


def read(path, mode="r"):
    with open(path, mode) as f:
        return f.read()


def tree(root):
    """Every file and symbolic link below root, relative to it, with its permission bits."""
    found = {}
    for top, dirs, files in os.walk(root):
        for name in files + [d for d in dirs if os.path.islink(os.path.join(top, d))]:
            path = os.path.join(top, name)
            found[os.path.relpath(path, root)] = os.lstat(path).st_mode & 0o7777
    return found


def kelpdm_dirs(root):
    return sorted(os.path.relpath(os.path.join(top, d), root)
                  for top, dirs, _ in os.walk(root) for d in dirs if d == "kelpdm")


class InstallTest(unittest.TestCase):
    def setUp(self):
        self.destdir = tempfile.mkdtemp(prefix="destdir-", dir=os.environ["KELPDM_SCRATCH"])
        self.addCleanup(shutil.rmtree, self.destdir, ignore_errors=True)

    def install(self, prefix):
        self.assertTrue(self.destdir)  # never the machine itself
        result = subprocess.run(["cmake", "--install", BUILD_DIR, "--prefix", prefix],
                                env=dict(os.environ, DESTDIR=self.destdir),
                                capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        return result.stdout

    def uninstall(self, prefix):
        result = subprocess.run(["make", "--no-print-directory", "-C", SOURCE_DIR, "uninstall",
                                 f"DESTDIR={self.destdir}", f"PREFIX={prefix}"],
                                capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        return result.stdout

    def path(self, relative):
        return os.path.join(self.destdir, relative)

    def manifest(self, prefix):
        """The paths the manifest lists as files, relative to the root."""
        lines = read(self.path(f"{prefix.strip('/')}/share/kelpdm/install-manifest")).splitlines()
        return {line.split(" ")[-1].lstrip("/") for line in lines
                if line.startswith(("file ", "conffile "))}

    def check_tree(self, prefix):
        """The installed tree holds what it should with its modes and nothing else."""
        expected = {**FIXED, **under_prefix(prefix),
                    "etc/kelpdm/config.toml": (0o644, None),
                    "etc/kelpdm/greeter.toml": (0o644, "greeter.toml")}
        found = tree(self.destdir)
        for relative, (mode, source) in expected.items():
            with self.subTest(path=relative):
                self.assertIn(relative, found)
                self.assertEqual(oct(found[relative]), oct(mode))
                if source:
                    self.assertEqual(read(self.path(relative), "rb"),
                                     read(os.path.join(DATA, source), "rb"))
        library = [p for p in found if os.path.basename(p).startswith("libkelpdm_ipc.so")]
        self.assertEqual(len(library), 3, library)  # the library, its soname and the dev link
        self.assertEqual(set(found), set(expected) | set(library),
                         "nothing but kelpdm's files")
        self.assertEqual(self.manifest(prefix), set(found), "the manifest lists every file")
        self.assertEqual(read(self.path("etc/kelpdm/config.toml")),
                         read(self.path(f"{prefix.strip('/')}/share/kelpdm/config.toml.example")))
        # The greeter would read this path as its configuration.
        self.assertFalse(os.path.exists(self.path("usr/share/kelpdm/greeter.toml")))
        return found

    def check_runs(self, prefix, found):
        """The installed daemon starts with the installed library."""
        library_dir = next(os.path.dirname(self.path(p)) for p in found
                           if p.endswith("libkelpdm_ipc.so.0"))
        result = subprocess.run([self.path(f"{prefix.strip('/')}/bin/kelpdmd"), "--help"],
                                env=dict(os.environ, LD_LIBRARY_PATH=library_dir),
                                capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("Usage: kelpdmd", result.stdout)

    def check_uninstalled(self):
        self.assertEqual(tree(self.destdir), {}, "uninstall leaves no file of ours")
        self.assertEqual(kelpdm_dirs(self.destdir), [])

    def test_default_prefix(self):
        self.install("/usr")
        found = self.check_tree("/usr")
        self.check_runs("/usr", found)
        self.assertEqual(read(self.path("usr/lib/systemd/system/kelpdm.service")),
                         read(os.path.join(DATA, "kelpdm.service")))
        self.assertIn("ExecStart=/usr/bin/kelpdmd\n",
                      read(self.path("usr/lib/systemd/system/kelpdm.service")))
        self.assertEqual(read(self.path("etc/kelpdm/config.toml")),
                         read(os.path.join(DATA, "config.toml")))
        self.assertEqual(read(self.path("usr/share/kelpdm/backgrounds/default.jpg"), "rb")[:3],
                         b"\xff\xd8\xff", "a JPEG, as its name says")

        # systemd-sysusers makes the greeter's account from the entry: a system account
        # without a login shell.
        root = tempfile.mkdtemp(prefix="sysusers-", dir=os.environ["KELPDM_SCRATCH"])
        self.addCleanup(shutil.rmtree, root, ignore_errors=True)
        os.makedirs(os.path.join(root, "etc"))
        subprocess.run(["systemd-sysusers", f"--root={root}",
                        self.path("usr/lib/sysusers.d/kelpdm.conf")],
                       check=True, capture_output=True)
        account = [line.split(":") for line in read(os.path.join(root, "etc/passwd")).splitlines()
                   if line.startswith("kelpdm:")]
        self.assertEqual(len(account), 1)
        self.assertLess(int(account[0][2]), 1000)
        self.assertEqual(account[0][6], "/usr/sbin/nologin")

        self.uninstall("/usr")
        self.check_uninstalled()

    def test_other_prefix_moves_only_what_follows_the_prefix(self):
        prefix = "/opt/kelp"
        self.install(prefix)
        found = self.check_tree(prefix)
        self.check_runs(prefix, found)
        unit = read(self.path("opt/kelp/lib/systemd/system/kelpdm.service"))
        self.assertIn("ExecStart=/opt/kelp/bin/kelpdmd\n", unit)
        self.assertNotIn("/usr/bin", unit)
        # The daemon's built-in greeter path is /usr/bin/kelpdm-greeter: the installed
        # configuration names the one installed here.
        config = tomllib.loads(read(self.path("etc/kelpdm/config.toml")))
        self.assertEqual(config, {"general": {"greeter": "/opt/kelp/bin/kelpdm-greeter"},
                                  "greeter": {}, "security": {}})
        self.uninstall(prefix)
        self.check_uninstalled()

    def test_the_administrators_files_in_etc_are_kept(self):
        own_config = "[general]\nvt = 7\n"
        os.makedirs(self.path("etc/kelpdm"))
        with open(self.path("etc/kelpdm/config.toml"), "w") as f:
            f.write(own_config)
        output = self.install("/usr")
        self.assertIn("Keeping: " + self.path("etc/kelpdm/config.toml"), output)
        self.assertEqual(read(self.path("etc/kelpdm/config.toml")), own_config)
        self.assertNotIn("etc/kelpdm/config.toml", self.manifest("/usr"))
        self.assertIn("etc/kelpdm/greeter.toml", self.manifest("/usr"))

        # Installed again: the greeter's file, still as installed, is still the install's.
        self.install("/usr")
        self.assertIn("etc/kelpdm/greeter.toml", self.manifest("/usr"))

        # Once edited, uninstall keeps it, and so the directory.
        with open(self.path("etc/kelpdm/greeter.toml"), "a") as f:
            f.write("[visual]\nblur_radius = 5\n")
        edited = read(self.path("etc/kelpdm/greeter.toml"))
        output = self.uninstall("/usr")
        self.assertIn("Keeping: " + self.path("etc/kelpdm/greeter.toml"), output)
        self.assertEqual(tree(self.destdir), {"etc/kelpdm/config.toml": 0o644,
                                              "etc/kelpdm/greeter.toml": 0o644})
        self.assertEqual(read(self.path("etc/kelpdm/config.toml")), own_config)
        self.assertEqual(read(self.path("etc/kelpdm/greeter.toml")), edited)

        # An install over the edited file keeps it too, and does not claim it.
        self.install("/usr")
        self.assertEqual(read(self.path("etc/kelpdm/greeter.toml")), edited)
        self.assertNotIn("etc/kelpdm/greeter.toml", self.manifest("/usr"))


def protect_host():
    """/usr and /etc read-only in this namespace."""
    for path in ("/usr", "/etc"):
        ks.run(["mount", "--bind", path, path])
        ks.run(["mount", "-o", "remount,bind,ro", path])


if __name__ == "__main__":
    if not BUILD_DIR or not os.path.isfile(os.path.join(BUILD_DIR, "cmake_install.cmake")):
        print("KELPDM_BUILD_DIR does not name the build directory")
        sys.exit(1)
    ks.enter_namespace()
    protect_host()
    unittest.main(verbosity=2)
