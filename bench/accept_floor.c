/* accept_floor SECONDS: the least a refused connection can cost a host, on
 * 127.0.0.1:1338: accept each connection and reset it, nothing else. Prints
 * the connections taken and the CPU time each cost this process. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

int main(int argc, char** argv) {
  int seconds = argc > 1 ? atoi(argv[1]) : 10;
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int on = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  struct linger reset = {.l_onoff = 1, .l_linger = 0};
  setsockopt(listener, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  struct sockaddr_in address = {.sin_family = AF_INET, .sin_port = htons(1338)};
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listener, (struct sockaddr*)&address, sizeof address) != 0 || listen(listener, 128)) {
    perror("accept_floor: 127.0.0.1:1338");
    return 1;
  }
  long connections = 0;
  time_t end = time(NULL) + seconds;
  while (time(NULL) < end) {
    struct pollfd polled = {.fd = listener, .events = POLLIN};
    poll(&polled, 1, 100);
    int fd;
    while ((fd = accept4(listener, NULL, NULL, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0) {
      close(fd);
      ++connections;
    }
  }
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  double cpu = usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
               (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  printf("%ld %.2f\n", connections, connections > 0 ? cpu * 1e6 / connections : 0);
  return 0;
}
