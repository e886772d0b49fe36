#!/usr/bin/env bash
# The README's Ansible recipe over real SSH against hosts that are network
# namespaces of this machine, each joined to this one (the control machine,
# a private namespace of its own) by a veth pair, each with its own sshd:
#   host1, host2  a demo host on their own loopback port 1338; host2 starts
#                 with a stale client where the playbook installs it
#   host3         no demo host: the client's "connection refused"
#   host4         a listener on 1338 that never answers: the call is ended
#   gone          an address where no sshd listens: unreachable
# Checked: each live host's dump is whole and comes from its own demo host,
# the summary line and exit status of every host, a second run on three hosts
# that copies nothing and reports only those three, a bad subcommand refused
# before any host is contacted, and ansible-lint and --syntax-check on the
# playbook. Prints the runs' timings. Every server here stops by itself after
# the test's own time limit, should the test be killed before its clean-up.
set -euo pipefail
source=$1
build=$2
fail() { echo "FAIL: $*" >&2; exit 1; }
((EUID == 0)) || { echo "fleet test: network namespaces need root; skipped"; exit 77; }
# Only the veths made here may carry the test's addresses.
[[ $(ip -o link show | grep -vc ': lo:') == 0 ]] ||
  fail "run this in a private network namespace (tests/in_private_network.sh)"

for tool in ansible-playbook ansible-lint /usr/sbin/sshd ssh-keygen sudo timeout; do
  command -v "$tool" >/dev/null || fail "$tool is missing: run scripts/setup.sh"
done

cli=$build/libraries/qvrpc/qvrpc_internal_service_cli/qvrpc_internal_service_cli
demo=$build/demo/qvrpc_demo_host
playbook=$source/examples/fleet/ansible/run_subcommand.yml
export LANG=C.UTF-8 LC_ALL=C.UTF-8

work=$(mktemp -d)
chmod 700 "$work"
tag=qvfleet$$
lifetime=600 # seconds, the test's time limit
namespaces=()
close_connections() { # Ansible's SSH master connections, kept open between runs
  for socket in "$work"/cp/*; do
    [[ -S $socket ]] && ssh -o ControlPath="$socket" -O exit placeholder 2>/dev/null
  done
  return 0
}
cleanup() {
  set +e
  close_connections
  # Every process in these namespaces was started by this test.
  for ns in "${namespaces[@]}"; do
    mapfile -t pids < <(ip netns pids "$ns" 2>/dev/null)
    ((${#pids[@]})) && kill "${pids[@]}" 2>/dev/null
  done
  for _ in $(seq 50); do
    left=0
    for ns in "${namespaces[@]}"; do [[ -n $(ip netns pids "$ns" 2>/dev/null) ]] && left=1; done
    ((left)) || break
    sleep 0.1
  done
  for ns in "${namespaces[@]}"; do
    mapfile -t pids < <(ip netns pids "$ns" 2>/dev/null)
    ((${#pids[@]})) && kill -KILL "${pids[@]}" 2>/dev/null
    ip netns del "$ns"
  done
  rm -rf "$work"
}
trap cleanup EXIT

# sshd refuses to start without its privilege separation directory, which
# the package's service would have made; it stays, as other sshd processes
# may use it.
[[ -d /run/sshd ]] || mkdir -m 755 /run/sshd

ssh-keygen -q -t ed25519 -N '' -C fleet-test -f "$work/id_ed25519"
cp "$work/id_ed25519.pub" "$work/authorized_keys"
: >"$work/known_hosts"
ip link set lo up

hosts=(host1 host2 host3 host4)
declare -A address demo_pid
for i in "${!hosts[@]}"; do
  host=${hosts[$i]}
  ns=$tag-$host
  net=10.213.$((i + 1))
  address[$host]=$net.2
  mkdir -p "$work/$host/bin"
  ip netns add "$ns"
  namespaces+=("$ns")
  ip link add "c-$host" type veth peer name eth0 netns "$ns"
  ip addr add "$net.1/24" dev "c-$host"
  ip link set "c-$host" up
  ip -n "$ns" addr add "$net.2/24" dev eth0
  ip -n "$ns" link set eth0 up
  ip -n "$ns" link set lo up

  ssh-keygen -q -t ed25519 -N '' -C "$host" -f "$work/$host/host_key"
  echo "$net.2 $(cut -d' ' -f1,2 "$work/$host/host_key.pub")" >>"$work/known_hosts"
  cat >"$work/$host/sshd_config" <<EOF
ListenAddress $net.2:22
HostKey $work/$host/host_key
PidFile $work/$host/sshd.pid
AuthorizedKeysFile $work/authorized_keys
PermitRootLogin prohibit-password
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
# The keys live in a private temporary directory, not under a home.
StrictModes no
Subsystem sftp internal-sftp
EOF
  /usr/sbin/sshd -t -f "$work/$host/sshd_config" || fail "sshd_config of $host"
  ip netns exec "$ns" timeout "$lifetime" /usr/sbin/sshd -D -f "$work/$host/sshd_config" -E "$work/$host/sshd.log" &
done

# host1 and host2 run a demo host each; ip netns exec becomes the demo host,
# so $! is its PID.
for host in host1 host2; do
  env -i PATH=/usr/bin:/bin HOME=/srv/demo LANG=C.UTF-8 FLEET_HOST=$host \
    ip netns exec "$tag-$host" "$demo" "$lifetime" 2>"$work/$host/demo.log" &
  demo_pid[$host]=$!
done
# host4 accepts connections on 1338 and never answers.
ip netns exec "$tag-host4" /usr/bin/python3 -c '
import socket, sys, time
listener = socket.create_server(("127.0.0.1", 1338))
time.sleep(int(sys.argv[1]))' "$lifetime" &

wait_for_port() { # namespace (or "" for this one), address, port
  for _ in $(seq 200); do
    if [[ -n $1 ]]; then
      ip netns exec "$1" bash -c "exec 3<>/dev/tcp/$2/$3" 2>/dev/null && return 0
    else
      (exec 3<>"/dev/tcp/$2/$3") 2>/dev/null && return 0
    fi
    sleep 0.05
  done
  fail "nothing listens on $2:$3${1:+ in $1}"
}
for host in "${hosts[@]}"; do wait_for_port "" "${address[$host]}" 22; done
for host in host1 host2 host4; do wait_for_port "$tag-$host" 127.0.0.1 1338; done

# A stale client on host2, to be replaced.
printf '#!/bin/sh\nexit 0\n' >"$work/host2/bin/qvrpc_internal_service_cli"
chmod 755 "$work/host2/bin/qvrpc_internal_service_cli"

{
  echo "[fleet]"
  for host in "${hosts[@]}"; do
    echo "$host ansible_host=${address[$host]} qvrpc_cli_remote_path=$work/$host/bin/qvrpc_internal_service_cli"
  done
  echo "gone ansible_host=${address[host3]} ansible_port=2222"
  echo "[fleet:vars]"
  echo "ansible_user=root"
  echo "[slow]"
  echo "host4 qvrpc_call_timeout=3"
} >"$work/inventory.ini"
# The operator's own settings, made for this machine; host keys are checked
# against the keys made above.
cat >"$work/ansible.cfg" <<EOF
[defaults]
private_key_file = $work/id_ed25519
interpreter_python = auto_silent
local_tmp = $work/ansible/local
remote_tmp = $work/ansible/remote
[ssh_connection]
control_path_dir = $work/cp
ssh_common_args = -F /dev/null -o UserKnownHostsFile=$work/known_hosts -o GlobalKnownHostsFile=/dev/null -o IdentitiesOnly=yes -o BatchMode=yes
EOF
export ANSIBLE_CONFIG=$work/ansible.cfg ANSIBLE_HOME=$work/ansible ANSIBLE_NOCOLOR=1
export ANSIBLE_HOST_KEY_CHECKING=True

seconds_since() { awk -v now="$(date +%s.%N)" -v then="$1" 'BEGIN { print now - then }'; }
run_playbook() { # output directory, subcommand, more arguments; sets $output and $status
  local started
  started=$(date +%s.%N)
  set +e
  output=$(cd "$work" && timeout 120 ansible-playbook -i inventory.ini -f 10 "$playbook" \
    -e qvrpc_subcommand="$2" -e qvrpc_output="$1" -e qvrpc_cli="$cli" "${@:3}" 2>&1 </dev/null)
  status=$?
  set -e
  elapsed=$(seconds_since "$started")
}

# The playbook as a linter sees it.
(cd "$work" && HOME=$work XDG_CACHE_HOME=$work/cache timeout 120 ansible-lint -q --nocolor "$playbook") ||
  fail "ansible-lint reports the playbook"
(cd "$work" && timeout 120 ansible-playbook --syntax-check -i inventory.ini "$playbook" >/dev/null) ||
  fail "ansible-playbook --syntax-check"

run_playbook "$work/out" get_threads
echo "$output"
run_seconds=$elapsed
((status == 2)) || fail "the first run exited $status (2: some hosts failed)"
summary=$(sed -n '/TASK \[One line per host\]/,/^$/p' <<<"$output")
summary_file=$(echo "$work"/out/*-get_threads-summary.txt)
[[ -f $summary_file ]] || fail "no summary file"
cat "$summary_file"
line() { grep "^$1: " "$summary_file" || fail "no summary line for $1"; }
[[ $(line host1) =~ ^host1:\ exit\ 0\ \([0-9.]+\ s\)$ ]] || fail "$(line host1)"
[[ $(line host2) =~ ^host2:\ exit\ 0\ \([0-9.]+\ s\)$ ]] || fail "$(line host2)"
[[ $(line host3) =~ ^host3:\ exit\ 1\ \([0-9.]+\ s\):\ [0-9/]+\ [0-9:]+\ error\ running\ command:\ .*Connection\ refused$ ]] ||
  fail "$(line host3)"
[[ $(line host4) =~ ^host4:\ exit\ 124\ .*:\ no\ answer\ within\ 3\ s ]] || fail "$(line host4)"
[[ $(line gone) == "gone: unreachable: "*"Connection refused"* ]] || fail "$(line gone)"
(($(wc -l <"$summary_file") == 5)) || fail "the summary has other lines"
for host in host1 host2 host3 host4 gone; do
  shown=$(line $host)
  shown=${shown//\\/\\\\}
  shown=${shown//\"/\\\"} # as a JSON string
  grep -qF "\"$shown\"" <<<"$summary" || fail "the run's output does not end with $host's line"
done

for host in host1 host2; do
  files=("$work/out/$host/"*-get_threads.txt)
  ((${#files[@]} == 1)) || fail "$host: ${#files[@]} dump files"
  [[ $(basename "${files[0]}") =~ ^[0-9]{8}T[0-9]{6}Z-get_threads\.txt$ ]] || fail "file name ${files[0]}"
  dump=${files[0]}
  head -n 1 "$dump" | grep -q ' Thread dump:$' || fail "$host: $(head -n 1 "$dump")"
  read -r pid threads < <(sed -n '2s/^Threads of process \([0-9]*\): \([0-9]*\) (.*/\1 \2/p' "$dump")
  [[ $pid == "${demo_pid[$host]}" ]] ||
    fail "$host's dump is of process ${pid:-?}, its demo host is ${demo_pid[$host]}"
  (($(grep -c '^Thread [0-9]* "' "$dump") == threads)) || fail "$host's dump lists not $threads threads"
  grep -q '^Thread [0-9]* "http-worker-1" ' "$dump" || fail "$host's dump lacks the workers"
  tail -n 1 "$dump" | grep -q "^Sampled [0-9]* of [0-9]* threads in " || fail "$host's dump ends early"
done
refused=("$work/out/host3/"*-get_threads.txt)
((${#refused[@]} == 1)) || fail "host3: ${#refused[@]} files"
if (($(wc -l <"${refused[0]}") != 1)) ||
  ! grep -q 'error running command: rpc error: code = Unavailable desc = .*Connection refused$' "${refused[0]}"; then
  fail "host3's file: $(cat "${refused[0]}")"
fi
[[ -f $(echo "$work"/out/host4/*-get_threads.txt) ]] || fail "no file for host4"
[[ ! -e $work/out/gone ]] || fail "a file for the unreachable host"
for host in "${hosts[@]}"; do
  cmp -s "$cli" "$work/$host/bin/qvrpc_internal_service_cli" || fail "$host's client is not the build's"
done

declare -A installed
for host in "${hosts[@]}"; do
  installed[$host]=$(stat -c '%i %Z' "$work/$host/bin/qvrpc_internal_service_cli")
done

# Again, on the first three hosts only and from new connections, another
# subcommand: nothing is copied, and the summary has the three hosts of this run.
close_connections
run_playbook "$work/out" get_environment -e qvrpc_hosts=host1:host2:host3
three_host_seconds=$elapsed
((status == 2)) || fail "the second run exited $status:"$'\n'"$output"
summary_file=$(echo "$work"/out/*-get_environment-summary.txt)
[[ $(cut -d' ' -f1-3 "$summary_file") == $'host1: exit 0\nhost2: exit 0\nhost3: exit 1' ]] ||
  fail "the second run's summary:"$'\n'"$(cat "$summary_file")"
copy_task=$(sed -n '/TASK \[Copy the client where its hash differs\]/,/^$/p' <<<"$output")
for host in "${hosts[@]}"; do
  if [[ $host != host4 ]]; then
    grep -q "^skipping: \[$host\]" <<<"$copy_task" || fail "the second run copied to $host:"$'\n'"$copy_task"
  fi
  [[ $(stat -c '%i %Z' "$work/$host/bin/qvrpc_internal_service_cli") == "${installed[$host]}" ]] ||
    fail "the second run replaced $host's client"
done
for host in host1 host2; do
  grep -qx "FLEET_HOST=$host" "$work/out/$host/"*-get_environment.txt ||
    fail "$host's environment is not its own demo host's"
done
three_host_clients=$(grep -o '^host[123]: exit [01] ([0-9.]*' "$summary_file" | sed 's/.*(//' | paste -sd/)

# A bad subcommand is refused on the control machine: no task runs for a host.
run_playbook "$work/out-bad" get_thread
startup_seconds=$elapsed
((status == 2)) || fail "a bad subcommand: exit $status"
grep -q 'qvrpc_subcommand must be one of get_threads, ' <<<"$output" || fail "a bad subcommand:"$'\n'"$output"
! grep -Eq 'host[0-9]|gone' <<<"$output" || fail "a bad subcommand reached the hosts:"$'\n'"$output"
[[ ! -e $work/out-bad ]] || fail "a bad subcommand left output"

version_started=$(date +%s.%N)
ansible-playbook --version >/dev/null
version_seconds=$(seconds_since "$version_started")
printf 'timings: five hosts with copies %.2f s (host4 waits 3 s for its time limit);\n' "$run_seconds"
printf '  three hosts, new connections, nothing copied, %.2f s, of which the client %s s;\n' \
  "$three_host_seconds" "$three_host_clients"
printf '  ansible-playbook --version %.2f s, a run refused on the control machine %.2f s\n' \
  "$version_seconds" "$startup_seconds"
echo "fleet: dumps from the right hosts, summary, exit statuses, no second copy, bad subcommand refused"
