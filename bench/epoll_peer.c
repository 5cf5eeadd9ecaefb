/* The practical limit for the redirect load: a minimal epoll server that
 * answers every request with one fixed 301 and does nothing else. One
 * thread per processor asked for, each with its own SO_REUSEPORT listener
 * and epoll; no parsing beyond finding the end of each request.
 *
 *   epoll_peer ADDRESS PORT THREADS SECONDS
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#define URL "http://target.example/depot/1234/chunk/0123456789abcdef"
static const char BODY[] = "<a href=" URL "\">Moved Permanently</a>.";
static char ANSWER[512];
static size_t g_answer_len;

enum { MAX_FD = 1 << 20, BUF = 4096 };

struct conn {
  int used;
  char buf[BUF];
};

static struct conn* g_conns[MAX_FD];
static struct sockaddr_in g_addr;

static int listener(void) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  int yes = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  setsockopt(s, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes);
  if (bind(s, (struct sockaddr*)&g_addr, sizeof g_addr) != 0 || listen(s, 4096) != 0) {
    perror("epoll_peer: bind/listen");
    exit(1);
  }
  return s;
}

/* The record goes before the descriptor: once closed, its number may be
 * another thread's next connection. */
static void drop(int ep, int fd) {
  epoll_ctl(ep, EPOLL_CTL_DEL, fd, NULL);
  free(g_conns[fd]);
  g_conns[fd] = NULL;
  close(fd);
}

/* Reads what is there; answers each complete request. */
static void serve(int ep, int fd) {
  struct conn* c = g_conns[fd];
  for (;;) {
    ssize_t n = recv(fd, c->buf + c->used, BUF - c->used, 0);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
      drop(ep, fd);
      return;
    }
    if (n < 0) return;
    c->used += (int)n;
    int start = 0, answers = 0;
    for (;;) {
      char* end = memmem(c->buf + start, (size_t)(c->used - start), "\r\n\r\n", 4);
      if (!end) break;
      start = (int)(end - c->buf) + 4;
      ++answers;
    }
    for (int i = 0; i < answers; ++i) {
      if (send(fd, ANSWER, g_answer_len, MSG_NOSIGNAL) < 0) {
        drop(ep, fd);
        return;
      }
    }
    memmove(c->buf, c->buf + start, (size_t)(c->used - start));
    c->used -= start;
    if (c->used == BUF) c->used = 0; /* a request longer than the buffer: dropped */
    if (n < BUF) return;
  }
}

static void* worker(void* unused) {
  (void)unused;
  int ls = listener();
  int ep = epoll_create1(0);
  struct epoll_event ev = {.events = EPOLLIN, .data.fd = ls};
  epoll_ctl(ep, EPOLL_CTL_ADD, ls, &ev);
  struct epoll_event events[256];
  for (;;) {
    int n = epoll_wait(ep, events, 256, -1);
    for (int i = 0; i < n; ++i) {
      int fd = events[i].data.fd;
      if (fd == ls) {
        int c;
        while ((c = accept4(ls, NULL, NULL, SOCK_NONBLOCK)) >= 0) {
          if (c >= MAX_FD) {
            close(c);
            continue;
          }
          g_conns[c] = calloc(1, sizeof(struct conn));
          struct epoll_event cev = {.events = EPOLLIN | EPOLLRDHUP, .data.fd = c};
          epoll_ctl(ep, EPOLL_CTL_ADD, c, &cev);
        }
      } else if (g_conns[fd]) {
        serve(ep, fd);
      }
    }
  }
  return NULL;
}

int main(int argc, char** argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: epoll_peer ADDRESS PORT THREADS SECONDS\n");
    return 2;
  }
  g_addr.sin_family = AF_INET;
  g_addr.sin_port = htons((unsigned short)atoi(argv[2]));
  inet_pton(AF_INET, argv[1], &g_addr.sin_addr);
  g_answer_len = (size_t)snprintf(ANSWER, sizeof ANSWER,
                                  "HTTP/1.1 301 Moved Permanently\r\n"
                                  "Content-Type: text/html; charset=utf-8\r\n"
                                  "Location: " URL "\r\n"
                                  "Server: Caddy\r\n"
                                  "Date: Sat, 15 Dec 2018 18:01:06 GMT\r\n"
                                  "Content-Length: %zu\r\n"
                                  "\r\n"
                                  "%s",
                                  sizeof BODY - 1, BODY);
  int threads = atoi(argv[3]);
  for (int i = 0; i < threads; ++i) {
    pthread_t t;
    pthread_create(&t, NULL, worker, NULL);
  }
  sleep((unsigned)atoi(argv[4]));
  return 0;
}
