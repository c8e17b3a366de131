#!/usr/bin/python3
"""Writes the seed corpus of every fuzz target (tests/fuzz/corpus/TARGET) and the inputs of known
faults (tests/fuzz/regressions/TARGET). Run once; the files are kept in the tree. Snapshots of
this host (mount tables, passwd, zone files, a CA certificate) are taken when it runs."""
import io
import os
import pathlib
import shutil
import subprocess
import tempfile
import zipfile

HERE = pathlib.Path(__file__).resolve().parent
CORPUS = HERE / "corpus"
REGRESSIONS = HERE / "regressions"


def put(kind, target, name, data):
    d = (CORPUS if kind == "corpus" else REGRESSIONS) / target
    d.mkdir(parents=True, exist_ok=True)
    (d / name).write_bytes(data if isinstance(data, bytes) else data.encode())


def seed(target, name, data):
    put("corpus", target, name, data)


def regression(target, name, data):
    put("regressions", target, name, data)


# ---- command line: words separated by NUL bytes
for name, words in {
    "plain": [],
    "debug-noreboot": ["--debug", "--reboot=false"],
    "reboot-separate": ["--reboot", "false"],
    "certname": ["--certname", "web01.c1234", "extra"],
    "certname-eq": ["--certname=web01.c1234"],
    "shorts": ["-vh"],
    "short-eq": ["-v=false"],
    "dashdash": ["x", "--", "--debug"],
    "bad-bool": ["--reboot=maybe"],
    "unknown": ["--nope"],
}.items():
    seed("cli", name, "\0".join(words))

# ---- environment files and os-release of the five distributions
OS_RELEASE = {
    "debian": '''PRETTY_NAME="Debian GNU/Linux 12 (bookworm)"
NAME="Debian GNU/Linux"
VERSION_ID="12"
VERSION="12 (bookworm)"
VERSION_CODENAME=bookworm
ID=debian
HOME_URL="https://www.debian.org/"
SUPPORT_URL="https://www.debian.org/support"
BUG_REPORT_URL="https://bugs.debian.org/"
''',
    "ubuntu": '''PRETTY_NAME="Ubuntu 22.04.4 LTS"
NAME="Ubuntu"
VERSION_ID="22.04"
VERSION="22.04.4 LTS (Jammy Jellyfish)"
VERSION_CODENAME=jammy
ID=ubuntu
ID_LIKE=debian
HOME_URL="https://www.ubuntu.com/"
SUPPORT_URL="https://help.ubuntu.com/"
BUG_REPORT_URL="https://bugs.launchpad.net/ubuntu/"
PRIVACY_POLICY_URL="https://www.ubuntu.com/legal/terms-and-policies/privacy-policy"
UBUNTU_CODENAME=jammy
''',
    "sles": '''NAME="SLES"
VERSION="15-SP5"
VERSION_ID="15.5"
PRETTY_NAME="SUSE Linux Enterprise Server 15 SP5"
ID="sles"
ID_LIKE="suse"
ANSI_COLOR="0;32"
CPE_NAME="cpe:/o:suse:sles:15:sp5"
DOCUMENTATION_URL="https://documentation.suse.com/"
''',
    "rhel": '''NAME="Red Hat Enterprise Linux"
VERSION="8.9 (Ootpa)"
ID="rhel"
ID_LIKE="fedora"
VERSION_ID="8.9"
PLATFORM_ID="platform:el8"
PRETTY_NAME="Red Hat Enterprise Linux 8.9 (Ootpa)"
ANSI_COLOR="0;31"
CPE_NAME="cpe:/o:redhat:enterprise_linux:8::baseos"
HOME_URL="https://www.redhat.com/"
DOCUMENTATION_URL="https://access.redhat.com/documentation/en-us/red_hat_enterprise_linux/8"
BUG_REPORT_URL="https://bugzilla.redhat.com/"

REDHAT_BUGZILLA_PRODUCT="Red Hat Enterprise Linux 8"
REDHAT_BUGZILLA_PRODUCT_VERSION=8.9
REDHAT_SUPPORT_PRODUCT="Red Hat Enterprise Linux"
REDHAT_SUPPORT_PRODUCT_VERSION="8.9"
''',
    "centos": '''NAME="CentOS Linux"
VERSION="7 (Core)"
ID="centos"
ID_LIKE="rhel fedora"
VERSION_ID="7"
PRETTY_NAME="CentOS Linux 7 (Core)"
ANSI_COLOR="0;31"
CPE_NAME="cpe:/o:centos:centos:7"
HOME_URL="https://www.centos.org/"
BUG_REPORT_URL="https://bugs.centos.org/"

CENTOS_MANTISBT_PROJECT="CentOS-7"
CENTOS_MANTISBT_PROJECT_VERSION="7"
REDHAT_SUPPORT_PRODUCT="centos"
REDHAT_SUPPORT_PRODUCT_VERSION="7"

''',
}
for distro, text in OS_RELEASE.items():
    seed("envfile", "os-release-" + distro, text)
seed("envfile", "os-release-this-host", pathlib.Path("/etc/os-release").read_bytes())
seed("envfile", "env-example", (HERE / "../../dist/tavrin-system-update.env.example").read_bytes())
seed("envfile", "features", '''# comment
export A=1
B = "two words" # trailing
C='single $A'
D="ref $A ${B} \\$A \\n"
E: colon
F="multi
line"
G=unquoted value #comment
H=crlf\r
''')

# ---- shell words: the lines the program runs, and the quoting it meets
for n, line in enumerate([
    "apt-get update", "apt-get --with-new-pkgs upgrade -y", "apt-get autoremove -y",
    "zypper refresh", "zypper update -y", "yum repolist", "yum update -y",
    "rpm -q ca-certificates openssl", "dpkg-query -W ca-certificates openssl",
    "zypper install -y ca-certificates openssl ca-certificates-cacert",
    "puppet agent --enable", "puppet agent -t --noop --detailed-exitcodes",
    "puppet agent --disable 'tavrin-system-update is running'",
    "/bin/bash -c \"find /boot/vmlinuz-* | sort -V | tail -n 1 | sed 's|.*vmlinuz-||'\"",
    "uname -r", "reboot --force",
    "echo $FUZZ_VAR \"$FUZZ_VAR\" ${HOME} ~ ~/x {a,b}{1,2} '{x,y}' a\\ b \"q\\\"q\"",
]):
    seed("shellwords", "line-%02d" % n, line)
# Brace groups that multiply beyond any argument list used to run for ever: the unit tests cover
# the bound, the target leaves such lines out.

# ---- window and exporter replies
for n, body in enumerate([
    '{"data":{"is_window_open":true,"window_type":"auto","timezone":"Europe/Berlin"}}',
    '{"data":{"is_window_open":false,"window_type":"manual","timezone":"UTC"}}',
    '{"Data":{"IS_WINDOW_OPEN":true,"window_type":null,"extra":[1,{"a":2}]}}',
    '{"data":{"timezone":"Asia/Kolkata","timezone":"America/New_York"}}',
    '{"data":{"window_type":"\\u00e9t\\u00e9 \\ud83d\\ude00"}}',
    'null',
    '{"total_number_of_packages_with_update":12,"has_kernel_update":true}',
    '{"total_number_of_packages_with_update":9223372036854775807}',
    '{"total_number_of_packages_with_update":1.5}',
    '{"output":"E: Could not get lock","error":"exit status 100"} trailing',
    '{"output":"","error":null}',
]):
    seed("json_reply", "reply-%02d" % n, body)

# ---- mount tables
seed("mounts", "mountinfo-this-host", pathlib.Path("/proc/self/mountinfo").read_bytes())
seed("mounts", "mounts-this-host", pathlib.Path("/proc/self/mounts").read_bytes())
seed("mounts", "mountinfo-escapes",
     "29 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
     "30 29 8:2 / /boot rw,relatime shared:2 - ext4 /dev/sda2 rw\n"
     "31 29 8:3 / /srv/my\\040data\\011tab\\012nl\\134bs rw - xfs /dev/sdb1 rw\n"
     "32 29 0:45 / /srv/data\\040(deleted) rw master:3 - ext4 /dev/sdc1 rw\n"
     "33 29 0:46 / /mnt/fuse rw - fuseblk /dev/fuse rw,user_id=0\n"
     "34 29 0:47 / /tank rw - zfs tank rw\n"
     "35 29 0:48 / /none rw - ext4 none rw\n")
# A control character other than blank, tab and newline is written as it is: the mount point
# must stay whole.
regression("mounts", "mount-point-carriage-return",
           "20 1 8:0 / /srv/data\rbackup ro - ext4 /dev/sda1 rw\n")
regression("mounts", "mount-point-form-feed-root",
           "20 1 8:0 / /\x0bx ro - ext4 /dev/sda1 rw\n21 1 8:1 / /boot\x0cold rw - ext4 /dev/sda2 rw\n")
regression("mounts", "mounts-carriage-return", "/dev/sda1 /srv/data\rbackup ext4 ro 0 0\n")

# ---- passwd: the first byte picks the user id (below 128: root, below 192: 1000)
passwd = pathlib.Path("/etc/passwd").read_bytes()
seed("passwd", "this-host-root", b"\x00" + passwd)
seed("passwd", "this-host-1000", b"\x80" + passwd)
seed("passwd", "odd-entries", b"\x00" + b"# comment\n\n+::0:0:::\n-x:x:0:0:::\n  toor:x:0:+0:r:/root:/bin/sh \nroot:x:0:0:root:/root:/bin/bash\n")

# ---- time zones
ZONES = ["Europe/Berlin", "America/New_York", "Australia/Lord_Howe", "Asia/Kolkata", "UTC",
         "America/Sao_Paulo"]
for z in ZONES:
    p = pathlib.Path("/usr/share/zoneinfo") / z
    if p.exists():
        seed("tzif", z.replace("/", "_"), p.read_bytes())
for n, rule in enumerate(["CET-1CEST,M3.5.0,M10.5.0/3", "<+0530>-5:30", "EST5EDT",
                          "AEST-10AEDT,M10.1.0,M4.1.0/3", "XXX3YYY,J60/25,300/-1"]):
    seed("tzif", "rule-%d" % n, rule)

buf = io.BytesIO()
with zipfile.ZipFile(buf, "w", compression=zipfile.ZIP_STORED) as zf:
    for z in ZONES[:3]:
        p = pathlib.Path("/usr/share/zoneinfo") / z
        if p.exists():
            zf.writestr(z, p.read_bytes())
seed("tzzip", "stored-berlin", b"Europe/Berlin\0" + buf.getvalue())
seed("tzzip", "stored-missing", b"Asia/Tokyo\0" + buf.getvalue())
buf = io.BytesIO()
with zipfile.ZipFile(buf, "w", compression=zipfile.ZIP_DEFLATED) as zf:
    zf.writestr("Europe/Berlin", pathlib.Path("/usr/share/zoneinfo/Europe/Berlin").read_bytes())
seed("tzzip", "deflated", b"Europe/Berlin\0" + buf.getvalue())

# ---- certificates and keys
tmp = pathlib.Path(tempfile.mkdtemp())


def openssl(*args):
    subprocess.run(["openssl", *args], check=True, capture_output=True)


def cert(name, subject, keyopts, keyform=None):
    key = tmp / (name + ".key")
    crt = tmp / (name + ".crt")
    openssl("req", "-x509", "-new", "-nodes", "-utf8", "-days", "3650", "-subj", subject,
            *keyopts, "-keyout", str(key), "-out", str(crt))
    if keyform == "traditional":
        out = tmp / (name + ".trad")
        algo = "rsa" if "rsa" in keyopts[1] else "ec"
        openssl(algo, "-in", str(key), "-out", str(out), *(["-traditional"] if algo == "rsa" else []))
        key = out
    return crt.read_bytes(), key.read_bytes()


ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1"]
rsa = ["-newkey", "rsa:2048"]
crt_ec, key_ec = cert("ec", "/CN=web01.c1234", ec)
crt_ec1, key_ec1 = cert("ec1", "/CN=web01.c1234", ec, "traditional")
crt_rsa, key_rsa = cert("rsa", "/O=Example/CN=db02.c42.example", rsa, "traditional")
crt_utf8, key_utf8 = cert("utf8", "/CN=w\u00e9b01.c1234", ec)
crt_nl, key_nl = cert("nl", "/CN=web01\n.c1234", ec)

seed("pem", "ec-cert", crt_ec)
seed("pem", "rsa-cert-and-key", crt_rsa + key_rsa)
seed("pem", "chain", crt_ec + crt_rsa)
ca = sorted(pathlib.Path("/etc/ssl/certs").glob("*.pem"))
if ca:
    seed("pem", "system-ca", ca[0].read_bytes())
# Certnames that are no valid header value: the certificate itself reads fine.
seed("pem", "certname-non-ascii", crt_utf8)
seed("pem", "certname-newline", crt_nl)

seed("keypair", "ec-pkcs8", crt_ec + b"\0" + key_ec)
seed("keypair", "ec-sec1", crt_ec1 + b"\0" + key_ec1)
seed("keypair", "rsa-pkcs1", crt_rsa + b"\0" + key_rsa)
seed("keypair", "chain-ec", crt_ec + crt_rsa + b"\0" + key_ec)
seed("keypair", "mismatch", crt_ec + b"\0" + key_rsa)
seed("keypair", "certname-non-ascii", crt_utf8 + b"\0" + key_utf8)
shutil.rmtree(tmp)

# ---- last-run report, in the form the agent writes it
seed("report", "last-run-report", '''--- !ruby/object:Puppet::Transaction::Report
host: web01.c1234
time: '2026-12-15T14:22:25.123456789+01:00'
configuration_version: 1765804945
transaction_uuid: 0b6c4a6e-7d43-4f0c-9a47-2d4c5f4f8a11
report_format: 12
puppet_version: 8.10.0
status: changed
transaction_completed: true
noop: false
noop_pending: false
environment: production
logs:
- !ruby/object:Puppet::Util::Log
  level: :notice
  tags:
  - notice
  message: Applied catalog in 4.21 seconds
  source: Puppet
  time: '2026-12-15T14:22:29.334512002+01:00'
  file:
  line:
metrics:
  resources: !ruby/object:Puppet::Util::Metric
    name: resources
    label: Resources
    values:
    - - total
      - Total
      - 312
    - - changed
      - Changed
      - 2
resource_statuses:
  File[/etc/motd]: !ruby/object:Puppet::Resource::Status
    title: "/etc/motd"
    file: "/etc/puppetlabs/code/environments/production/modules/motd/manifests/init.pp"
    line: 12
    resource: File[/etc/motd]
    resource_type: File
    changed: true
    events:
    - !ruby/object:Puppet::Transaction::Event
      audited: false
      property: content
      previous_value: "{sha256}3b4c"
      desired_value: "{sha256}9f2e"
      status: success
cached_catalog_status: not_used
catalog_uuid: 5f1e2d3c-4b5a-6978-8a9b-0c1d2e3f4a5b
code_id:
server_used: puppet.example:8140
''')
seed("report", "minimal", "time: 2024-05-01 10:11:12\nstatus: failed\ntransaction_completed: no\n")
seed("report", "flow", "{time: \"a\\u00e9\", status: 'x', transaction_completed: On}\n")
# A directive name with a byte that is not UTF-8 made the YAML library loop for ever.
regression("report", "directive-invalid-utf8", b"%\x8b")
regression("report", "directive-name-invalid-utf8", b"%Y\x8b")
regression("report", "directive-invalid-utf8-2", b"%\xf4~")

# ---- log record writer: the input is split by the target into level, texts and attributes
for n, data in enumerate([
    b"\x01" + b"2026-12-15T14:22:25.123+01:00\\cmd::RunUpdate\\run.cc" * 2,
    b"\x03 unable to run puppet-agent \xff\xfe \xe2\x80\xa8 \"q\" \\ \n\t\r\x00 end",
    "caf\u00e9 \U0001F600 \u2029".encode() * 4,
]):
    seed("record", "record-%d" % n, data)

# ---- line reader: first bytes pick the pipe and an optional long first line
seed("linereader", "apt-output",
     b"\x01\x00\x01Reading package lists...\nBuilding dependency tree...\r\n"
     b"The following packages will be upgraded:\n  libssl3 openssl\r\nProgress: [ 42%]\r\x1b[0K\nno newline")
seed("linereader", "invalid-utf8", b"\x00\x00\x01\xffabc\xc3\n\xe2\x82\n\xed\xa0\x80\n\xf4\x90\x80\x80\n")
seed("linereader", "long-line", b"\x01\x40\x00" + b"x\nshort\n")

# ---- last-run state, as the program writes it
seed("runstate", "updated", """{
  "format": 1, "version": "1.4.13", "boot_id": "5d4f123f-aab8-4122-95c7-a5ed49eaacc8",
  "started": "2026-12-16T23:36:24Z", "ended": "2026-12-16T23:36:25Z", "outcome": "updated",
  "step": "kernel-check", "exit_status": 0, "upgrade_exit_status": 0, "pending_updates": 3,
  "running_kernel": "6.1.0-13-amd64", "newest_kernel": "6.1.0-20-amd64", "reboot_required": true,
  "reboot_launched": false, "agent_disabled": true, "agent_reenabled": true,
  "first_run": "2026-12-01T00:00:00Z", "last_success": "2026-12-16T23:36:25Z"
}
""")
seed("runstate", "minimal", '{"format":1,"outcome":"window-closed","started":"2026-12-16T00:00:00Z",'
     '"ended":"2026-12-16T00:00:01Z"}')
seed("runstate", "later-format", '{"format":2,"outcome":"x"}')

# ---- package-list refreshes: apt's fetch warnings, dnf's and zypper's repository failures
seed("refresh", "apt-fetch", "Hit:1 http://deb.debian.org/debian bookworm InRelease\n"
     "Err:2 http://mirror.example bookworm InRelease\n  Temporary failure resolving 'mirror'\n"
     "W: Failed to fetch http://mirror.example/dists/bookworm/InRelease  Temporary failure\n"
     "W: Some index files failed to download. They have been ignored, or old ones used instead.\n")
seed("refresh", "dnf-zypper", "Error: Failed to download metadata for repo 'baseos'\n"
     "Problem retrieving files from 'repo-oss'.\n"
     "Some of the repositories have not been refreshed because of an error.\n")


# ---- installed packages before and after an upgrade: the first byte picks the readers (bit 0:
# the first text is dpkg's status file, bit 1: the second), the texts are split at a NUL
DPKG_BEFORE = """Package: libc6
Status: install ok installed
Priority: optional
Section: libs
Installed-Size: 12986
Maintainer: GNU Libc Maintainers <debian-glibc@lists.debian.org>
Architecture: amd64
Multi-Arch: same
Source: glibc
Version: 2.36-9+deb12u4
Depends: libgcc-s1
Description: GNU C Library: Shared libraries
 Contains the standard libraries that are used by nearly all programs on
 the system.
 .
 Version: 9.99 in a description is no version

Package: openssl
Status: install ok installed
Architecture: amd64
Version: 3.0.11-1~deb12u2

Package: tzdata
Status: install ok installed
Architecture: all
Version: 2024a-0+deb12u1

Package: old-tool
Status: deinstall ok config-files
Architecture: amd64
Version: 1.2-3

Package: gone
Status: purge ok not-installed
Architecture: amd64

Package: half
Status: install reinstreq half-configured
Architecture: arm64
Version: 0.9\r
"""
DPKG_AFTER = DPKG_BEFORE.replace("3.0.11-1~deb12u2", "3.0.13-1~deb12u1").replace(
    "Package: tzdata", "Package: tzdata-legacy")
RPM_BEFORE = """openssl.x86_64 1:3.0.7-24.el9
bash.x86_64 (none):5.1.8-6.el9
gpg-pubkey.(none) (none):fd431d51-4ae0493b
kernel-core.x86_64 (none):5.14.0-362.8.1.el9_3
old.noarch (none):1.0-1
  indented.noarch   (none):2-1  \r
garbage
"""
RPM_AFTER = (RPM_BEFORE.replace("1:3.0.7-24.el9", "1:3.0.7-27.el9").replace("old.noarch", "new.noarch")
             + "kernel-core.x86_64 (none):5.14.0-362.13.1.el9_3\n")
seed("installed", "dpkg-upgrade", "\x03" + DPKG_BEFORE + "\0" + DPKG_AFTER)
seed("installed", "rpm-upgrade", "\x00" + RPM_BEFORE + "\0" + RPM_AFTER)
seed("installed", "dpkg-then-rpm", "\x01" + DPKG_BEFORE + "\0" + RPM_AFTER)
seed("installed", "no-status-file", "\x03this is\nno status file\n\0Package: x\nVersion: 1\n")
# An epoch of "(none)" with nothing after it once gave a package without a version.
regression("installed", "rpm-epoch-without-version", b"\x00 @ (none):")

# ---- pending updates: the first byte picks the tool (below 86: apt-get, below 171: yum, else
# zypper)
seed("pending", "apt-simulation", "\x00" + """NOTE: This is only a simulation!
      apt-get needs root privileges for real execution.
Reading package lists...
Building dependency tree...
Reading state information...
Calculating upgrade...
The following packages have been kept back:
  linux-image-amd64 systemd
The following packages will be upgraded:
  libssl3 openssl
2 upgraded, 0 newly installed, 0 to remove and 2 not upgraded.
Inst libssl3 [3.0.11-1~deb12u2] (3.0.13-1~deb12u1 Debian-Security:12/stable-security [amd64])
Inst openssl [3.0.11-1~deb12u2] (3.0.13-1~deb12u1 Debian-Security:12/stable-security [amd64])\r
Inst linux-image-6.1.0-20-amd64 (6.1.85-1 Debian:12.5/stable [amd64])
Inst broken [1.0
Conf libssl3 (3.0.13-1~deb12u1 Debian-Security:12/stable-security [amd64])
Conf openssl (3.0.13-1~deb12u1 Debian-Security:12/stable-security [amd64])
""")
seed("pending", "yum-check-update", "\x64" + """Last metadata expiration check: 0:12:03 ago on Tue 16 Dec 2026 10:00:00 AM UTC.

openssl.x86_64                      1:3.0.7-27.el9                     baseos
kernel-core.x86_64                  5.14.0-362.13.1.el9_3              baseos
python3-a-very-long-package-name-that-wraps.noarch
                                    1.2.3-4.el9                        appstream
Security: kernel-core-5.14.0-362.13.1.el9_3.x86_64 is an installed security update
Obsoleting Packages
grub2-tools.x86_64                  1:2.06-70.el9                      baseos
    grub2-tools.x86_64              1:2.06-61.el9                      @baseos
""")
seed("pending", "zypper-list-updates", "\xc8" + """Loading repository data...
Reading installed packages...
S | Repository             | Name           | Current Version | Available Version | Arch
--+------------------------+----------------+-----------------+-------------------+-------
v | SLE-Module-Basesystem  | libopenssl3    | 3.0.8-150500.5  | 3.0.8-150500.5.20 | x86_64
v | SLE-Module-Basesystem  | kernel-default | 5.14.21-150500  | 5.14.21-150500.55 | x86_64
v | repo |  | 1 | 2 | noarch
""")

# ---- held and installed packages: the first byte, modulo 5, picks the file (dpkg's status, zypper's
# locks, yum's excludes, a versionlock list, rpm's list)
seed("held", "dpkg-status", "\x00" + DPKG_BEFORE.replace("install ok installed\nArchitecture: all",
                                                         "hold ok installed\nArchitecture: all"))
seed("held", "zypp-locks", "\x01" + """# zypper locks
type: package
match_type: glob
case_sensitive: on
solvable_name: kernel-default

type: pattern
solvable_name: gnome

solvable_name: openssl*
  Solvable_Name:   libzypp  \r
""")
seed("held", "yum-excludes", "\x02" + """[main]
gpgcheck=1
exclude=kernel* openssl,
   excludepkgs = grub2-*,shim-x64 ; not a comment
[baseos]
name=BaseOS
exclude=
# exclude=commented
""")
seed("held", "versionlock", "\x03" + """# Added locks on Tue Dec 16 10:00:00 2026
0:bash-5.1.8-6.el9.*
!openssl-1:3.0.7-24.el9.x86_64
kernel-core-5.14.0-362.8.1.el9_3.x86_64
a-b:c-1-2
nodash
-1-2
""")
seed("held", "rpm-installed", "\x04" + RPM_BEFORE.replace("(none):", "") + ".hidden 1\nnoarch. 2\n")

# ---- the boot loader's default: GRUB's environment block, a NUL, /etc/default/grub
grubenv = "# GRUB Environment Block\nsaved_entry=4a1b-5.14.0-362.el9.x86_64\nboot_success=1\n"
grubenv += "#" * (1024 - len(grubenv))
default_grub = """GRUB_TIMEOUT=5
GRUB_DISTRIBUTOR="$(sed 's, release .*$,,g' /etc/system-release)"
# GRUB_DEFAULT=9
  GRUB_DEFAULT=saved
GRUB_DISABLE_SUBMENU=true
GRUB_CMDLINE_LINUX="crashkernel=1G-4G:192M rhgb quiet"
"""
seed("bootloader", "saved-entry", grubenv + "\0" + default_grub)
seed("bootloader", "grub-default", "# GRUB Environment Block\nnext_entry=\n" + "#" * 990 + "\0"
     + default_grub)
seed("bootloader", "long-value", "saved_entry=" + "\u00e9" * 150 + "\n\0GRUB_DEFAULT=\n")

# ---- reboot reasons: the first byte picks the text (even: Debian's .pkgs list, odd:
# needs-restarting's output)
seed("rebootsignal", "pkgs-list", "\x00linux-image-6.1.0-20-amd64\n  libc6 \r\nlibc6\n\n\tsystemd\n")
seed("rebootsignal", "needs-restarting", "\x01" + """Core libraries or services have been updated since boot-up:
  * kernel
  * glibc
  * systemd
  * glibc

Reboot is required to fully utilize these updates.
More information: https://access.redhat.com/solutions/27943
""")
