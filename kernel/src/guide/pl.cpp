#include "kernel/src/guide/texts.h"

namespace vemor::guide::texts {

const Language pl{
    "pl",
    R"guide(=== prompt ===
Jak cię uruchomię?
=== reply ===
To jest tryb demonstracyjny: zamiast prawdziwego Agenta czytasz odpowiedź przygotowaną wcześniej.

W międzyczasie możesz się tu swobodnie rozejrzeć. W zakładce **Dokumenty** znajdziesz plik `README.md` projektu demonstracyjnego i folder `docs/` z krótkimi objaśnieniami, jak działa vemor. W zakładce **Projekt** są jego **Testy**, **Wyjaśnienia** i **Zadania**. To tylko przykładowa zawartość, ale pokazuje, co vemor robi z prawdziwym projektem.

Cztery kroki, by zacząć na dobre:

1. **Zainstaluj vemor** na komputerze, na którym masz projekt. Aplikację desktopową pobierzesz ze strony internetowej vemor.
2. **Zainstaluj Claude Code** i zaloguj się poleceniem `claude auth login`. Agent działa na komputerze, więc to tam się loguje, a nie na telefonie.
3. **Sprawdź logowanie**: `claude auth status` musi zwrócić `"loggedIn": true`.
4. **Uruchom Serwer** z aplikacji desktopowej i sparuj telefon: zeskanuj nim kod QR, który wyświetli aplikacja. Kod jest ważny dziesięć minut i działa tylko raz.

Wolisz terminal? Uruchom `vemor-server start` w folderze projektu; przy pierwszym starcie pojawi się kod, a `vemor-server pair` w każdej chwili utworzy nowy.

Gdy tylko aplikacja połączy się z Serwerem, miejsce tego przewodnika zajmie twój własny projekt: jego Rozmowy, Dokumenty i Zadania, a Agent będzie pracował na twoim komputerze.
=== summary ===
Witaj w vemor
=== turn ===
Tryb demonstracyjny
=== no-server ===
To jest tryb demonstracyjny: aplikacja nie jest jeszcze połączona z żadnym Serwerem, dlatego ta odpowiedź została przygotowana wcześniej.

Aby pracować z Agentem nad własnym projektem:

1. **Zainstaluj vemor** na komputerze, na którym masz projekt. Aplikację desktopową pobierzesz ze strony internetowej vemor.
2. **Zainstaluj Claude Code** i zaloguj się poleceniem `claude auth login`.
3. **Sprawdź logowanie**: `claude auth status` musi zwrócić `"loggedIn": true`.
4. **Uruchom Serwer** z aplikacji desktopowej i sparuj telefon: zeskanuj nim kod QR, który wyświetli aplikacja.

**Jak działa połączenie.** Gdy telefon i komputer są w tej samej sieci, aplikacja łączy się z Serwerem bezpośrednio. W pozostałych przypadkach połączenie idzie przez Usługę pośredniczącą, która jedynie przekazuje dane dalej: widzi zaszyfrowane bajty, nigdy twój kod ani twoje Rozmowy. Ruch przez Usługę pośredniczącą ma dzienny limit, dlatego obrazy są pobierane dopiero wtedy, gdy je otworzysz.
=== not-logged-in ===
To jest tryb demonstracyjny: Serwer działa, ale Claude Code na komputerze nie jest zalogowany, dlatego ta odpowiedź została przygotowana wcześniej.

Trzy kroki na komputerze z Serwerem:

1. **Zaloguj się** poleceniem `claude auth login`. Jeśli Claude Code nie jest jeszcze zainstalowany, najpierw go zainstaluj.
2. **Sprawdź** wynik poleceniem `claude auth status`; musi zwrócić `"loggedIn": true`. Zadziała też klucz API w zmiennej `ANTHROPIC_API_KEY`, o ile Serwer działa w tym samym środowisku.
3. **Uruchom Serwer ponownie**: odczytuje on stan logowania przy starcie.

Szczegóły znajdziesz w pliku `docs/login.md` w zakładce Dokumenty.
)guide",
    R"guide(# Jak to wszystko działa

W vemor współpracują trzy strony, a każda z nich ma jedno zadanie.

## Agent

Agentem jest Claude Code. Działa na twoim komputerze, wewnątrz projektu, z dostępem do jego plików i narzędzi. Między kolejnymi uruchomieniami niczego nie pamięta: wszystko, co musi wiedzieć o Rozmowie, dostaje od Serwera razem z każdym Promptem.

## Serwer

Serwer przechowuje Rozmowy. Uruchamia Agenta, przekazuje mu twoje Prompty i zamienia wszystko, co Agent robi (tekst, uruchomienia narzędzi, pytania czekające na twoje zatwierdzenie), w zdarzenia. Każde zdarzenie zapisuje, zanim wyśle je dalej, więc telefon, któremu zerwało się połączenie, może nadrobić wszystko, co go ominęło.

## Telefon

Telefon wyświetla i steruje. Pokazuje Rozmowy, wysyła Prompty i zatwierdzenia, a także przechowuje kopię Dokumentów, żeby można je było czytać offline. Nigdy nie zapisuje plików na własną rękę: każda zmiana przechodzi przez Serwer.

## Dlaczego tak to zbudowano

Praca odbywa się tam, gdzie jest kod, a jej zapis jest przechowywany w jednym miejscu. Telefon można wyłączyć, może stracić zasięg albo zostać wymieniony na inny, a nic nie przepadnie.
)guide",
    R"guide(# Logowanie Agenta

Agentem jest Claude Code i działa on na komputerze z Serwerem. To właśnie tam się loguje.

## Jak się zalogować

1. Otwórz terminal na komputerze i uruchom `claude auth login`. Postępuj zgodnie z instrukcjami; logowanie będzie kontynuowane w przeglądarce.
2. Sprawdź wynik poleceniem `claude auth status`. Musi zwrócić `"loggedIn": true`.
3. Uruchom Serwer ponownie. Stan logowania odczytuje przy starcie, więc logowania wykonanego w trakcie jego działania nie zauważy aż do następnego uruchomienia.

## Klucz API zamiast subskrypcji

Zamiast się logować, możesz przekazać Claude Code klucz API w zmiennej środowiskowej `ANTHROPIC_API_KEY`. Serwer musi wtedy działać w tym samym środowisku, żeby uruchamiany przez niego Agent również widział tę zmienną.

## Dlaczego Serwer nie zajmuje się kontem

Konto to sprawa między tobą a firmą Anthropic. Serwer jedynie uruchamia Claude Code: nigdy nie widzi twojego hasła i nie ma własnego klucza. Dzięki temu logowanie jest jedno, w jednym miejscu i pod twoją kontrolą.
)guide",
    R"guide(# Zakładki aplikacji

## Rozmowa

Tu rozmawiasz z Agentem. Napisz Prompt, dołącz obrazy lub pliki i śledź odpowiedź na bieżąco, w miarę jak napływa. Przycisk `+` włącza tryb planowania: Agent najpierw proponuje plan i czeka, zanim cokolwiek zmieni.

## Dokumenty

Kopia lustrzana dokumentów projektu. Markdown jest wyświetlany jako sformatowany tekst, a pliki `.md` można edytować bezpośrednio na telefonie; zmiana jest zapisywana za pośrednictwem Serwera.

## Projekt

Przegląd projektu w trzech częściach: **Testy** z wynikami ostatnich uruchomień, **Git** ze zmianami, gałęziami i historią oraz **Wyjaśnienia** tego, jak wszystko ze sobą współgra.

## Podgląd

Otwiera aplikację webową, którą tworzysz, tak jak działa na komputerze, bez publikowania jej gdziekolwiek.

## Ustawienia

Parowanie, Agent i jego logowanie, język oraz wszystko inne, co aplikacja pozwala dostosować.
)guide",
    R"guide(# Droga jednego zadania

vemor składa się z trzech części.

```mermaid
flowchart LR
    Phone[Telefon] <--> Relay[Usługa pośrednicząca]
    Relay <--> Server[Serwer na komputerze]
    Phone <-. ta sama sieć .-> Server
    Server --> Agent[Agent w projekcie]
```

- **Telefon** pokazuje Rozmowy i Dokumenty oraz wysyła twoje Prompty.
- **Serwer** działa na komputerze z projektem. Uruchamia Agenta, zapisuje wszystko, co ten robi, i wysyła to na telefon.
- **Usługa pośrednicząca** łączy telefon z Serwerem, gdy nie są w tej samej sieci. Jedynie przekazuje dalej zaszyfrowane dane.

## Pięć kroków od Promptu do zapisanego pliku

1. Piszesz Prompt w aplikacji i wysyłasz go.
2. Serwer zapisuje go w Rozmowie i przekazuje Agentowi.
3. Agent pracuje w projekcie: czyta pliki, uruchamia narzędzia i prosi o twoje zatwierdzenie tam, gdzie jest ono potrzebne.
4. Każdy krok trafia na telefon jako zdarzenie, więc możesz śledzić pracę na bieżąco.
5. Agent zapisuje plik, Serwer odnotowuje zmianę, a nowa wersja pojawia się w zakładce Dokumenty.
)guide",
    R"guide(# Dlaczego Agent działa na komputerze

Praca z repozytorium wymaga repozytorium: jego plików, historii, testów i narzędzi, którymi się je buduje. Dlatego Agent działa na twoim komputerze, bezpośrednio w projekcie, a nie na telefonie.

Wynika z tego, że również tam się loguje. Na telefonie nigdy nie wpisujesz hasła ani klucza API; telefon tylko wysyła Prompty i pokazuje, co się dzieje.

A ponieważ Agent nie mieszka w aplikacji, pracuje dalej, gdy ją zamkniesz albo stracisz zasięg. Kiedy wrócisz, zobaczysz wszystko, co wydarzyło się w międzyczasie.
)guide",
    R"guide(# Ile kosztują dane

Bezpośrednie połączenie w obrębie jednej sieci nic nie kosztuje: telefon i Serwer komunikują się ze sobą bez pośredników.

Poza nią dane idą przez Usługę pośredniczącą, która ma dzienny limit. vemor jest do tego dostosowany: kopia lustrzana Dokumentów z wyprzedzeniem wysyła drzewa katalogów i teksty, bo są małe i potrzebujesz ich od razu, a obrazy przesyła dopiero wtedy, gdy je otworzysz. Po ponownym połączeniu przesyłane jest tylko to, co się zmieniło, a nie wszystko od nowa.
)guide",
    R"guide(=== how-it-all-works ===
Jak to wszystko działa
=== agent-on-computer ===
Dlaczego Agent działa na komputerze
=== data ===
Ile kosztują dane
=== login ===
Logowanie Agenta
=== tabs ===
Zakładki aplikacji
=== path ===
Droga jednego zadania
)guide",
};

}  // namespace vemor::guide::texts
