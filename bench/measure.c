/* Runs a command repeatedly with standard error on /dev/null and prints the
 * medians of what wait4 reports: wall ms, user+system CPU ms, peak RSS KiB and
 * minor page faults. Usage: measure RUNS WARMUP command [args...] */
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

static int compare(const void* a, const void* b) {
  double x = *(const double*)a, y = *(const double*)b;
  return x < y ? -1 : x > y;
}

static double median(double* values, int n) {
  qsort(values, n, sizeof *values, compare);
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  int runs = atoi(argv[1]), warmup = atoi(argv[2]);
  double *wall = calloc(runs, sizeof(double)), *cpu = calloc(runs, sizeof(double));
  double *rss = calloc(runs, sizeof(double)), *faults = calloc(runs, sizeof(double));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  int failures = 0;
  for (int i = -warmup; i < runs; ++i) {
    struct timespec start, end;
    clock_gettime(CLOCK_MONOTONIC, &start);
    pid_t pid;
    if (posix_spawn(&pid, argv[3], &actions, NULL, argv + 3, environ) != 0) return 1;
    int status;
    struct rusage usage;
    wait4(pid, &status, 0, &usage);
    clock_gettime(CLOCK_MONOTONIC, &end);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failures;
    if (i < 0) continue;
    wall[i] = (end.tv_sec - start.tv_sec) * 1e3 + (end.tv_nsec - start.tv_nsec) / 1e6;
    cpu[i] = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
             (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
    rss[i] = usage.ru_maxrss;
    faults[i] = usage.ru_minflt;
  }
  printf("%.3f %.3f %.0f %.0f %d\n", median(wall, runs), median(cpu, runs), median(rss, runs),
         median(faults, runs), failures);
  return 0;
}
