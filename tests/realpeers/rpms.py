"""Small rpm packages built by the tests with rpmbuild, and local repositories of them made with
createrepo_c, for the real zypper and the real dnf (behind the name yum).

The node starts with 1.0 of "tavrin-rpm-demo" (a %config(noreplace) file) and with empty stand-ins
of the certificate packages the run checks for; the repository holds tavrin-rpm-demo 2.0.
"""

import subprocess
import textwrap
from pathlib import Path

CERT_PACKAGES = ["ca-certificates", "openssl", "ca-certificates-cacert", "ca-certificates-mozilla"]
DEMO_CONF = "/etc/tavrin-rpm-demo.conf"


def _spec(name, version, conf=None, post=None):
    files = f"%config(noreplace) {DEMO_CONF}\n" if conf else ""
    install = ""
    if conf:
        install = (f"mkdir -p %{{buildroot}}/etc\n"
                   f"printf '%s\\n' '{conf}' > %{{buildroot}}{DEMO_CONF}\n")
    text = textwrap.dedent(f"""\
        Name: {name}
        Version: {version}
        Release: 1
        Summary: test package {name}
        License: none
        BuildArch: noarch
        AutoReqProv: no

        %description
        Test package {name} {version}.

        %install
        """) + install + "\n%files\n" + files
    if post:
        text += "\n%post\n" + post
    return text


def build_repository(workdir):
    """Builds the packages under `workdir`/rpmbuild, the repository `workdir`/repo (createrepo_c)
    and returns (the repository, the list of rpm files a node starts with)."""
    workdir = Path(workdir)
    top = workdir / "rpmbuild"
    specs = top / "SPECS"
    specs.mkdir(parents=True)
    built = {}
    packages = [(p, "1.0", None) for p in CERT_PACKAGES] + [
        ("tavrin-rpm-demo", "1.0", "setting = 1"), ("tavrin-rpm-demo", "2.0", "setting = 2")]
    for name, version, conf in packages:
        spec = specs / f"{name}-{version}.spec"
        spec.write_text(_spec(name, version, conf))
        subprocess.run(["rpmbuild", "-bb", "--quiet", "--define", f"_topdir {top}",
                        "--define", "_build_id_links none", str(spec)],
                       check=True, capture_output=True, env={"PATH": "/usr/bin:/bin",
                                                            "HOME": str(workdir)})
        built[(name, version)] = top / "RPMS" / "noarch" / f"{name}-{version}-1.noarch.rpm"
    repo = workdir / "repo"
    repo.mkdir()
    for (name, version), rpm in built.items():
        (repo / rpm.name).hardlink_to(rpm)
    subprocess.run(["createrepo_c", "--quiet", str(repo)], check=True, capture_output=True)
    start = [str(built[(p, "1.0")]) for p in CERT_PACKAGES] + [
        str(built[("tavrin-rpm-demo", "1.0")])]
    return repo, start
