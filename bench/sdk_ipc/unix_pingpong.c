/* The floor under the IPC figures: bare AF_UNIX stream round trips of fixed
 * request and reply sizes, with nothing but read and write in between.
 *
 *   unix_pingpong floor REQ REPLY N   forks a server that reads REQ bytes and
 *                                     answers REPLY bytes; N round trips
 *   unix_pingpong client PATH SIZE N  N echoes of SIZE bytes through a server
 *                                     already listening on PATH (socat)
 *   unix_pingpong threaded REQ REPLY N
 *                                     as floor, with the frameworks' thread
 *                                     layout: a receive thread reads each reply
 *                                     and hands it to the calling thread (one
 *                                     futex wait and one wake)
 *   unix_pingpong polled REQ REPLY N  as threaded, and both ends poll before
 *                                     each read as the frameworks' loops do
 *
 * Prints "count=N seconds=S" for the timed round trips, after a warm-up. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/futex.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static void die(const char* what) {
  perror(what);
  exit(1);
}

static int polled; /* poll before each read, as the frameworks' loops do */

static int full(int fd, char* p, size_t n, int writing) {
  while (n) {
    struct pollfd w = {fd, POLLIN, 0};
    ssize_t k;
    if (!writing && polled && poll(&w, 1, -1) < 0 && errno != EINTR) return -1;
    k = writing ? write(fd, p, n) : read(fd, p, n);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return -1;
    p += k;
    n -= (size_t)k;
  }
  return 0;
}

/* A streaming echo server may answer before the request is all sent: both
 * directions move at once or the two ends block each other. */
static int exchange(int fd, char* out, size_t req, char* in, size_t reply) {
  size_t sent = 0, got = 0;
  if (req + reply <= 65536) {
    return full(fd, out, req, 1) || full(fd, in, reply, 0) ? -1 : 0;
  }
  while (got < reply) {
    struct pollfd p = {fd, (short)(POLLIN | (sent < req ? POLLOUT : 0)), 0};
    if (poll(&p, 1, 30000) <= 0) return -1;
    if (sent < req && (p.revents & POLLOUT)) {
      ssize_t k = send(fd, out + sent, req - sent, MSG_DONTWAIT);
      if (k < 0 && errno != EAGAIN) return -1;
      if (k > 0) sent += (size_t)k;
    }
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t k = recv(fd, in + got, reply - got, MSG_DONTWAIT);
      if (k == 0 || (k < 0 && errno != EAGAIN)) return -1;
      if (k > 0) got += (size_t)k;
    }
  }
  return 0;
}

static int run(int fd, size_t req, size_t reply, int count, int warm) {
  char* out = malloc(req ? req : 1);
  char* in = malloc(reply ? reply : 1);
  struct timespec a, b;
  int k;
  if (!out || !in) die("malloc");
  memset(out, 0x5a, req);
  for (k = 0; k < warm; ++k)
    if (exchange(fd, out, req, in, reply)) die("warm-up");
  clock_gettime(CLOCK_MONOTONIC, &a);
  for (k = 0; k < count; ++k)
    if (exchange(fd, out, req, in, reply)) die("round trip");
  clock_gettime(CLOCK_MONOTONIC, &b);
  printf("count=%d seconds=%.6f\n", count,
         (double)(b.tv_sec - a.tv_sec) + (double)(b.tv_nsec - a.tv_nsec) / 1e9);
  free(out);
  free(in);
  return 0;
}

/* The frameworks' layout on the calling side: a receive thread reads each
 * reply whole and hands it over through a futex word (0 idle, 1 ready, 2 a
 * caller sleeps), the calling thread writes the request and waits. */
struct handoff {
  int fd;
  size_t reply;
  int rounds;
  unsigned state;
};

static long futex(unsigned* word, int op, unsigned value) {
  return syscall(SYS_futex, word, op, value, NULL, NULL, 0);
}

static void* receive_replies(void* arg) {
  struct handoff* h = arg;
  char* in = malloc(h->reply ? h->reply : 1);
  int k;
  if (!in) die("malloc");
  for (k = 0; k < h->rounds; ++k) {
    if (full(h->fd, in, h->reply, 0)) die("receive");
    if (__atomic_exchange_n(&h->state, 1, __ATOMIC_ACQ_REL) == 2)
      futex(&h->state, FUTEX_WAKE_PRIVATE, INT_MAX);
  }
  free(in);
  return NULL;
}

static void wait_reply(struct handoff* h) {
  unsigned seen = 0;
  if (__atomic_compare_exchange_n(&h->state, &seen, 2, 0, __ATOMIC_ACQUIRE, __ATOMIC_ACQUIRE) ||
      seen == 2) {
    while (__atomic_load_n(&h->state, __ATOMIC_ACQUIRE) == 2)
      futex(&h->state, FUTEX_WAIT_PRIVATE, 2);
  }
  __atomic_store_n(&h->state, 0, __ATOMIC_RELEASE);
}

static int run_threaded(int fd, size_t req, size_t reply, int count, int warm) {
  struct handoff h = {fd, reply, warm + count, 0};
  char* out = malloc(req ? req : 1);
  struct timespec a, b;
  pthread_t receiver;
  int k;
  if (!out) die("malloc");
  memset(out, 0x5a, req);
  if (pthread_create(&receiver, NULL, receive_replies, &h)) die("pthread_create");
  for (k = 0; k < warm + count; ++k) {
    if (k == warm) clock_gettime(CLOCK_MONOTONIC, &a);
    if (full(fd, out, req, 1)) die("send");
    wait_reply(&h);
  }
  clock_gettime(CLOCK_MONOTONIC, &b);
  pthread_join(receiver, NULL);
  printf("count=%d seconds=%.6f\n", count,
         (double)(b.tv_sec - a.tv_sec) + (double)(b.tv_nsec - a.tv_nsec) / 1e9);
  free(out);
  return 0;
}

static void address(struct sockaddr_un* sa, const char* path) {
  memset(sa, 0, sizeof *sa);
  sa->sun_family = AF_UNIX;
  if (strlen(path) >= sizeof sa->sun_path) {
    fprintf(stderr, "socket path too long\n");
    exit(1);
  }
  strcpy(sa->sun_path, path);
}

static int connect_to(const char* path) {
  struct sockaddr_un sa;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  address(&sa, path);
  if (fd < 0 || connect(fd, (struct sockaddr*)&sa, sizeof sa)) die("connect");
  return fd;
}

static int floor_run(size_t req, size_t reply, int count, int warm, int threaded) {
  char dir[] = "/tmp/pingpong.XXXXXX";
  char path[64];
  struct sockaddr_un sa;
  int listener, fd, status;
  pid_t child;
  if (!mkdtemp(dir)) die("mkdtemp");
  snprintf(path, sizeof path, "%s/s", dir);
  address(&sa, path);
  listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0 || bind(listener, (struct sockaddr*)&sa, sizeof sa) || listen(listener, 1))
    die("listen");
  child = fork();
  if (child < 0) die("fork");
  if (child == 0) {
    char* in = malloc(req ? req : 1);
    char* out = malloc(reply ? reply : 1);
    int peer = accept(listener, NULL, NULL);
    if (peer < 0 || !in || !out) _exit(1);
    memset(out, 0xa5, reply);
    while (!full(peer, in, req, 0) && !full(peer, out, reply, 1)) {
    }
    _exit(0);
  }
  close(listener);
  fd = connect_to(path);
  if (threaded) {
    run_threaded(fd, req, reply, count, warm);
  } else {
    run(fd, req, reply, count, warm);
  }
  close(fd);
  waitpid(child, &status, 0);
  unlink(path);
  rmdir(dir);
  return 0;
}

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  if (argc == 5 &&
      (!strcmp(argv[1], "floor") || !strcmp(argv[1], "threaded") || !strcmp(argv[1], "polled"))) {
    size_t req = strtoul(argv[2], NULL, 10), reply = strtoul(argv[3], NULL, 10);
    int count = atoi(argv[4]);
    polled = !strcmp(argv[1], "polled");
    return floor_run(req, reply, count, req > 65536 ? 3 : 200, strcmp(argv[1], "floor") != 0);
  }
  if (argc == 5 && !strcmp(argv[1], "client")) {
    size_t size = strtoul(argv[3], NULL, 10);
    int fd = connect_to(argv[2]);
    run(fd, size, size, atoi(argv[4]), 3);
    close(fd);
    return 0;
  }
  fprintf(stderr, "usage: %s floor|threaded|polled REQ REPLY N | client PATH SIZE N\n", argv[0]);
  return 2;
}
