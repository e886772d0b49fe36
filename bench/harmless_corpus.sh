#!/usr/bin/env bash
# Writes a corpus of harmless environment variables, one NAME=value a line, to
# standard output, for measuring how often the environment listing hides
# something that is no secret (bench/redaction_bench corpus FILE).
#
# Nothing in it is a secret by construction: it is made from this Debian
# machine's public files and from generated identifiers, never from any
# process's environment, and from /etc only the public halves of keys and
# the certificates that every machine ships.
#
#   - paths of installed files (dpkg's file lists) and search paths made of them;
#   - package names, versions and file names (dpkg-query);
#   - C and C++ identifiers from /usr/include (CamelCase, snake_case, macros);
#   - protobuf full names from the .proto files under /usr/include;
#   - URLs and lines of prose from /usr/share/doc/*/copyright, and the same
#     prose in base64;
#   - LS_COLORS (dircolors), locales and time zones (/usr/share/zoneinfo);
#   - generated values with a fixed seed: UUIDs, timestamps, durations,
#     addresses, Kubernetes pod names and service variables, image
#     references with digests, commits under commit names, semantic versions,
#     JVM options without secrets, feature flags;
#   - public material under the names it goes by: the CA certificates of
#     /etc/ssl/certs as base64 DER, their public keys, their SHA-256 and SHA-1
#     fingerprints; the host's SSH public keys (/etc/ssh/*.pub) as they are,
#     as authorized_keys and known_hosts lines (hashed ones too) and their
#     fingerprints; the fingerprints of the keys in /usr/share/keyrings;
#   - Kubernetes service variables for services named with secret words.
#
# Samples are drawn with a fixed random source, so that the corpus is the
# same on the same machine.
set -euo pipefail
export LC_ALL=C

# sample N [SEED]
sample() { shuf -n "$1" --random-source=<(yes "qvrpc${2:-}") 2>/dev/null || true; }
with_name() { sed "s|^|$1=|"; }
# Values are one line each; a backslash would be read as an escape.
one_line() { tr -d '\r' | grep -v '\\' | awk 'length($0) > 0 && length($0) < 2000'; }

files=$(cat /var/lib/dpkg/info/*.list | grep '^/' | sort -u)

sample 3000 <<<"$files" | with_name FILE_PATH
dirs=$(grep -E '/(bin|lib|share)[^ ]*$' <<<"$files" | xargs -r -n 200 dirname 2>/dev/null | sort -u)
for i in $(seq 300); do
  sample $((3 + i % 6)) "$i" <<<"$dirs" | paste -sd: | with_name SEARCH_PATH
done | sort -u

dpkg-query -W -f='${Package}=${Version}\n' | with_name PINNED_PACKAGE
dpkg-query -W -f='${Package}_${Version}_${Architecture}.deb\n' | sample 500 | with_name PACKAGE_FILE

find /usr/include -name '*.h' -print0 | xargs -0 grep -ohE '\b[A-Za-z_][A-Za-z0-9_]{11,}\b' 2>/dev/null |
  sort -u | sample 4000 | with_name SYMBOL
find /usr/include -name '*.proto' -print0 | xargs -0 awk '
  /^package / { gsub(/;/, "", $2); package = $2 }
  /^(message|enum|service) / { print package "." $2 }' | sort -u | with_name MESSAGE_TYPE

copyrights=$(cat /usr/share/doc/*/copyright 2>/dev/null | one_line)
grep -ohE 'https?://[^] <>)"'"'"',;]+' <<<"$copyrights" | sed 's/[.:]$//' | sort -u | sample 2000 |
  with_name HOMEPAGE
prose=$(sed -E 's/^[[:space:]]+//' <<<"$copyrights" | awk 'length($0) >= 20 && length($0) <= 160' |
  sort -u | sample 2500)
head -n 2000 <<<"$prose" | with_name MOTD
tail -n 500 <<<"$prose" | while IFS= read -r line; do printf '%s' "$line" | base64 -w0; echo; done |
  with_name BANNER_B64

echo "LS_COLORS=$(dircolors -b | sed -n "s/^LS_COLORS='\(.*\)';$/\1/p")"
find /usr/share/zoneinfo -type f | sed 's|^/usr/share/zoneinfo/||' | grep -v '^posix\|^right' |
  sample 300 | with_name TZ
find /usr/share/i18n/locales /usr/share/locale -maxdepth 1 -mindepth 1 2>/dev/null |
  xargs -r -n1 basename | sort -u | sed 's/$/.UTF-8/' | with_name LANG

awk -v seed=16 '
  function hex(n,    s, i) { s = ""; for (i = 0; i < n; i++) s = s substr("0123456789abcdef", int(rand() * 16) + 1, 1); return s }
  function pick(list,    parts, n) { n = split(list, parts, " "); return parts[int(rand() * n) + 1] }
  function alnum(n, alphabet,    s, i) { s = ""; for (i = 0; i < n; i++) s = s substr(alphabet, int(rand() * length(alphabet)) + 1, 1); return s }
  BEGIN {
    srand(seed)
    apps = "api web worker billing orders search auth-gateway payments-service kafka-consumer redis-sentinel"
    envs = "prod staging dev canary eu-west-1 us-east-2"
    words = "alpha bravo charlie delta echo foxtrot golf hotel india juliet kilo lima"
    for (i = 0; i < 300; i++) {
      print "CORRELATION=" hex(8) "-" hex(4) "-4" hex(3) "-" substr("89ab", int(rand() * 4) + 1, 1) hex(3) "-" hex(12)
      print "HOSTNAME=" pick(apps) "-" hex(int(rand() * 3) + 8) "-" alnum(5, "bcdfghjklmnpqrstvwxz2456789")
      print "IMAGE=registry." pick(envs) ".example.com/" pick(apps) ":" int(rand() * 9) "." int(rand() * 30) "." int(rand() * 10) "@sha256:" hex(64)
      print "GIT_COMMIT=" hex(40)
      print "BUILD=" pick(apps) "-" int(rand() * 9000 + 1000) "-g" hex(7 + int(rand() * 6))
      print "APP_VERSION_TAG=v" int(rand() * 5) "." int(rand() * 40) "." int(rand() * 20) "-rc." int(rand() * 5) "+build." int(rand() * 99999) "." hex(7)
      printf "STARTED_AT=20%02d-%02d-%02dT%02d:%02d:%02dZ\n", 20 + int(rand() * 6), 1 + int(rand() * 12), 1 + int(rand() * 28), int(rand() * 24), int(rand() * 60), int(rand() * 60)
      print "UPSTREAM=" int(rand() * 223 + 1) "." int(rand() * 256) "." int(rand() * 256) "." int(rand() * 256) ":" int(rand() * 60000 + 1024)
      print "RETRY_BACKOFF=" int(rand() * 900 + 100) "ms"
      print "FEATURE_" toupper(pick(words)) "_ENABLED=" pick("true false 1 0 yes no on off")
      print toupper(pick(apps)) "_SERVICE_PORT_HTTP=" int(rand() * 60000 + 1024)
      svc = toupper(pick(apps))
      gsub("-", "_", svc)
      print svc "_PORT=tcp://10." int(rand() * 256) "." int(rand() * 256) "." int(rand() * 256) ":" int(rand() * 60000 + 1024)
      print "JAVA_TOOL_OPTIONS=-Xmx" int(rand() * 8 + 1) "g -XX:+UseG1GC -XX:MaxGCPauseMillis=" int(rand() * 400 + 100) " -Dfile.encoding=UTF-8 -Duser.timezone=UTC -Dlog4j2.formatMsgNoLookups=true"
      print "OTEL_RESOURCE_ATTRIBUTES=service.name=" pick(apps) ",deployment.environment=" pick(envs) ",service.version=" int(rand() * 5) "." int(rand() * 40) "." int(rand() * 20)
      print "KAFKA_BOOTSTRAP_SERVERS=" pick(apps) "-0." pick(envs) ".svc:9092," pick(apps) "-1." pick(envs) ".svc:9092"
      print "CELERY_BROKER_URL=redis://" pick(apps) "." pick(envs) ".internal:6379/" int(rand() * 16)
      print "POD_NAMESPACE=" pick(apps) "-" pick(envs)
      print "DEPLOYMENT_SLUG=" pick(words) "-" pick(words) "-" pick(words) "-" int(rand() * 100)
    }
  }'

for cert in /etc/ssl/certs/*.pem; do
  der=$(openssl x509 -in "$cert" -outform der 2>/dev/null | base64 -w0) || continue
  [[ -n "$der" ]] || continue
  echo "TLS_CA_CERT=$der"
  echo "CA_PUBLIC_KEY=$(openssl x509 -in "$cert" -pubkey -noout | grep -v -- ----- | tr -d '\n')"
  echo "CERT_SHA256_FINGERPRINT=$(openssl x509 -in "$cert" -noout -fingerprint -sha256 | cut -d= -f2)"
  echo "TLS_PINNED_KEY=$(openssl x509 -in "$cert" -noout -fingerprint -sha1 | cut -d= -f2)"
done
for key in /etc/ssh/*.pub; do
  [[ -r "$key" ]] || continue
  line=$(cut -d' ' -f1,2 "$key")
  echo "SSH_HOST_KEY=$line"
  echo "SSH_DEPLOY_KEY=$line deploy@ci-runner"
  echo "AUTHORIZED_KEYS=no-port-forwarding,command=\"/usr/bin/backup\" $line backup@vault"
  echo "KNOWN_HOSTS=git.internal,10.0.0.5 $line"
  echo "SSH_KNOWN_HOSTS=$(printf 'git.internal %s\n' "$line" > /tmp/known_hosts.$$ &&
    ssh-keygen -H -f /tmp/known_hosts.$$ >/dev/null 2>&1 && grep -v '^#' /tmp/known_hosts.$$)"
  rm -f /tmp/known_hosts.$$ /tmp/known_hosts.$$.old
  echo "SSH_HOST_KEY_FINGERPRINT=$(ssh-keygen -lf "$key" | cut -d' ' -f2)"
  echo "HOST_KEY_MD5=$(ssh-keygen -E md5 -lf "$key" | cut -d' ' -f2)"
done
for ring in /usr/share/keyrings/*.gpg; do
  gpg --no-default-keyring --keyring "$ring" --with-colons --fingerprint 2>/dev/null |
    awk -F: '$1 == "fpr" { print $10 }'
done | sort -u | with_name GPG_KEY
awk -v seed=27 '
  function pick(list,    parts, n) { n = split(list, parts, " "); return parts[int(rand() * n) + 1] }
  BEGIN {
    srand(seed)
    services = "token-exchange secret-store auth-api session-cache key-server password-reset credential-broker"
    for (i = 0; i < 100; i++) {
      svc = toupper(pick(services))
      gsub("-", "_", svc)
      port = int(rand() * 60000 + 1024)
      ip = "10." int(rand() * 256) "." int(rand() * 256) "." int(rand() * 256)
      print svc "_SERVICE_HOST=" ip
      print svc "_SERVICE_PORT=" port
      print svc "_SERVICE_PORT_HTTP=" port
      print svc "_PORT=tcp://" ip ":" port
      print svc "_PORT_" port "_TCP=tcp://" ip ":" port
      print svc "_PORT_" port "_TCP_PROTO=tcp"
      print svc "_PORT_" port "_TCP_PORT=" port
      print svc "_PORT_" port "_TCP_ADDR=" ip
    }
  }'
