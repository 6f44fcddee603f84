#!/usr/bin/env bash
# A one-node Slurm cluster on this machine, for tests: sourced, it starts
# munged, slurmctld and slurmd with state and logs in $cluster (a scratch
# folder), exports SLURM_CONF, and stops them when the shell exits.
# Needs root (the daemons run as it) and Debian's slurm-wlm and munge.

cluster=$(mktemp -d /tmp/cascade-slurm.XXXXXX)
chmod 755 "$cluster"
mkdir -p "$cluster/state" "$cluster/spool" "$cluster/munge"
chmod 700 "$cluster/munge"

stop_cluster() {
  for pidfile in "$cluster/slurmd.pid" "$cluster/slurmctld.pid" "$cluster/munge/munged.pid"; do
    [ -f "$pidfile" ] && kill "$(cat "$pidfile")" 2> /dev/null || true
  done
  # Wait for them to go, so that the scratch folder can go too.
  for _ in $(seq 50); do
    pgrep -f "$cluster" > /dev/null || break
    sleep 0.1
  done
  pkill -9 -f "$cluster" 2> /dev/null || true
  rm -rf "$cluster"
}

host=$(hostname -s)
# At least the four CPUs the recipes ask for: the node's figures are taken
# as configured (config_overrides), not as the hardware has them.
cpus=$(( $(nproc) > 4 ? $(nproc) : 4 ))
# Ports of our own, away from a cluster the machine may run.
port=$(( 20000 + RANDOM % 20000 ))

mungekey --create --keyfile="$cluster/munge/munge.key" --force 2> /dev/null ||
  dd if=/dev/urandom of="$cluster/munge/munge.key" bs=1024 count=1 2> /dev/null
chmod 400 "$cluster/munge/munge.key"
socket="$cluster/munge/munge.socket"
munged --key-file="$cluster/munge/munge.key" --socket="$socket" --pid-file="$cluster/munge/munged.pid" \
  --log-file="$cluster/munge/munged.log" --seed-file="$cluster/munge/munged.seed" --force

cat > "$cluster/slurm.conf" <<CONF
ClusterName=cascade-test
SlurmctldHost=$host
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
AuthInfo=socket=$socket
CredType=cred/munge
SlurmctldPort=$port
SlurmdPort=$((port + 1))
StateSaveLocation=$cluster/state
SlurmdSpoolDir=$cluster/spool
SlurmctldPidFile=$cluster/slurmctld.pid
SlurmdPidFile=$cluster/slurmd.pid
SlurmctldLogFile=$cluster/slurmctld.log
SlurmdLogFile=$cluster/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
SchedulerType=sched/builtin
ReturnToService=2
MpiDefault=none
JobCompType=jobcomp/none
AccountingStorageType=accounting_storage/none
SlurmdParameters=config_overrides
NodeName=$host CPUs=$cpus RealMemory=2048 State=UNKNOWN
PartitionName=test Nodes=$host Default=YES MaxTime=INFINITE State=UP
CONF
export SLURM_CONF="$cluster/slurm.conf"
slurmctld -f "$SLURM_CONF"
slurmd -f "$SLURM_CONF"

# Ready when the node takes jobs.
for _ in $(seq 100); do
  sinfo -h -o %T 2> /dev/null | grep -q idle && return 0 2> /dev/null
  sleep 0.1
done
echo "the test cluster did not start; its logs:" >&2
tail -n 20 "$cluster"/*.log >&2
stop_cluster
exit 1
