/* The least any process can do for one get_threads call here: a raw socket,
 * the HTTP/2 preface, SETTINGS, one HEADERS and one DATA frame, frames read
 * up to the trailers, and one record on standard error. No gRPC, no TLS, no
 * HPACK state: a benchmark floor, not a client. */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

static char* out;
static size_t out_len;

static void put(const void* bytes, size_t n) {
  memcpy(out + out_len, bytes, n);
  out_len += n;
}

static void frame(uint32_t length, uint8_t type, uint8_t flags, uint32_t stream) {
  uint8_t h[9] = {length >> 16, length >> 8,  length,      type,  flags,
                  stream >> 24, stream >> 16, stream >> 8, stream};
  put(h, 9);
}

static void literal(const char* name, const char* value) {
  uint8_t n = (uint8_t)strlen(name), v = (uint8_t)strlen(value);
  uint8_t zero = 0;
  put(&zero, 1);
  put(&n, 1);
  put(name, n);
  put(&v, 1);
  put(value, v);
}

static int read_full(int fd, uint8_t* buf, size_t n) {
  while (n > 0) {
    ssize_t r = read(fd, buf, n);
    if (r <= 0) return -1;
    buf += r;
    n -= (size_t)r;
  }
  return 0;
}

int main(void) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in a = {.sin_family = AF_INET, .sin_port = htons(1338)};
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, (struct sockaddr*)&a, sizeof a) != 0) return 1;
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  char request[1024];
  out = request;
  put("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 24);
  frame(6, 0x4, 0, 0); /* SETTINGS: INITIAL_WINDOW_SIZE = 2^31-1 */
  uint8_t window[6] = {0, 4, 0x7f, 0xff, 0xff, 0xff};
  put(window, 6);
  frame(4, 0x8, 0, 0); /* connection WINDOW_UPDATE to the maximum */
  uint8_t increment[4] = {0x7f, 0xff, 0x00, 0x00};
  put(increment, 4);
  size_t headers_at = out_len;
  frame(0, 0x1, 0x4, 1);
  literal(":method", "POST");
  literal(":scheme", "http");
  literal(":path", "/qv.services.qvrpc.internal.v1alpha1.QVRPCService/GetThreadDump");
  literal(":authority", "localhost:1338");
  literal("content-type", "application/grpc");
  literal("te", "trailers");
  uint32_t block = (uint32_t)(out_len - headers_at - 9);
  request[headers_at] = (char)(block >> 16);
  request[headers_at + 1] = (char)(block >> 8);
  request[headers_at + 2] = (char)block;
  frame(5, 0x0, 0x1, 1);
  put("\0\0\0\0\0", 5);
  frame(0, 0x4, 0x1, 0); /* SETTINGS ACK for the server's, sent ahead */
  if (write(fd, request, out_len) != (ssize_t)out_len) return 1;

  size_t capacity = 1 << 16, length = 0;
  uint8_t* body = malloc(capacity);
  for (;;) {
    uint8_t h[9];
    if (read_full(fd, h, 9) != 0) return 1;
    uint32_t n = (uint32_t)h[0] << 16 | h[1] << 8 | h[2];
    if (length + n > capacity) {
      while (length + n > capacity) capacity *= 2;
      body = realloc(body, capacity);
    }
    uint8_t* payload = h[3] == 0x0 ? body + length : body + capacity - n;
    if (read_full(fd, payload, n) != 0) return 1;
    if (h[3] == 0x0) length += n;
    if (h[3] == 0x1 && (h[4] & 0x1)) break; /* trailers end the stream */
  }

  /* gRPC prefix, then field 1 (0A) with a varint length. */
  size_t at = 6, text_len = 0;
  for (int shift = 0; at < length; shift += 7) {
    text_len |= (size_t)(body[at] & 0x7f) << shift;
    if (!(body[at++] & 0x80)) break;
  }
  char stamp[32];
  time_t now = time(NULL);
  struct tm local;
  localtime_r(&now, &local);
  strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S Thread dump:\n", &local);
  struct iovec iov[3] = {{stamp, strlen(stamp)}, {body + at, text_len}, {"\n", 1}};
  int count = text_len > 0 && body[at + text_len - 1] == '\n' ? 2 : 3;
  writev(2, iov, count);
  return 0;
}
