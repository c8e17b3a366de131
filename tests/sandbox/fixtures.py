"""Default host fixtures of the node sandbox: a healthy Debian node run by root.

A scenario about a precondition changes one of them, for example:

    sandbox.os_release = fixtures.os_release(id="Ubuntu")
    sandbox.passwd = fixtures.passwd(root_name="toor")
    del sandbox.env["PUPPETCERT"]
"""

DEFAULT_API_HOST = "api.tavrin.example"
DEFAULT_CERTNAME = "web01.cust42.nodes"

PUPPET_SSL_DIR = "/etc/puppetlabs/puppet/ssl"
PUPPET_STATE_DIR = "/opt/puppetlabs/puppet/cache/state"
AGENT_DISABLED_LOCK = PUPPET_STATE_DIR + "/agent_disabled.lock"
AGENT_RUN_LOCK = PUPPET_STATE_DIR + "/agent_catalog_run.lock"
CA_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"

# Name and VERSION_ID of each supported distribution id, as their os-release files give them.
DISTRIBUTIONS = {
    "debian": ("Debian GNU/Linux", "12"),
    "ubuntu": ("Ubuntu", "22.04"),
    "sles": ("SLES", "15.5"),
    "rhel": ("Red Hat Enterprise Linux", "9.3"),
    "centos": ("CentOS Stream", "9"),
}


def os_release(id="debian", name=None, version_id=None, extra=""):
    """An /etc/os-release text with ID, NAME and VERSION_ID quoted as distributions write them.

    `name` and `version_id` default to those of a known `id`; pass name=None for an unknown id to
    leave NAME out. `extra` is appended as it stands (lines of its own, or parser edge cases).
    """
    known_name, known_version = DISTRIBUTIONS.get(id, (None, None))
    name = known_name if name is None else name
    version_id = known_version if version_id is None else version_id
    lines = []
    if name is not None:
        lines.append(f'NAME="{name}"')
    if version_id is not None:
        lines.append(f'VERSION_ID="{version_id}"')
    lines.append(f"ID={id}")
    return "\n".join(lines) + "\n" + extra


def passwd(root_name="root", with_uid0=True, extra=""):
    """An /etc/passwd text. User id 0 is called `root_name`; with_uid0=False leaves id 0 out."""
    lines = []
    if with_uid0:
        lines.append(f"{root_name}:x:0:0:{root_name}:/root:/bin/bash")
    lines += [
        "daemon:x:1:1:daemon:/usr/sbin:/usr/sbin/nologin",
        "bin:x:2:2:bin:/bin:/usr/sbin/nologin",
        "puppet:x:999:999:puppet agent:/opt/puppetlabs/server/data/puppetserver:/usr/sbin/nologin",
        "nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin",
    ]
    return "\n".join(lines) + "\n" + extra


def hosts(api_host=DEFAULT_API_HOST):
    """An /etc/hosts text that maps localhost and the management service's host to 127.0.0.1."""
    return f"127.0.0.1\tlocalhost\n127.0.0.1\t{api_host}\n"


def default_env(api_host=DEFAULT_API_HOST, certname=DEFAULT_CERTNAME):
    """The environment a root cron job of a managed node gives the program.

    ID and NAME are left out: they come from /etc/os-release. PATH differs from the one the program
    sets, so a scenario can see that the program replaced it.
    """
    return {
        "HOME": "/root",
        "USER": "root",
        "LOGNAME": "root",
        "PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
        "PUPPETCERT": f"{PUPPET_SSL_DIR}/certs/{certname}.pem",
        "PUPPETPRIVKEY": f"{PUPPET_SSL_DIR}/private_keys/{certname}.pem",
        "TAVRIN_API_HOST": api_host,
    }
