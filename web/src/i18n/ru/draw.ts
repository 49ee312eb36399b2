// Texts of the prize draw and the car show's draw: the organisers' control pages and the
// big screens in the hall.

// 1 голос, 2 голоса, 5 голосов.
function plural(n: number, one: string, few: string, many: string): string {
  const tens = Math.abs(n) % 100
  const units = tens % 10
  if (tens > 10 && tens < 20) return many
  if (units === 1) return one
  if (units >= 2 && units <= 4) return few
  return many
}

export const draw = {
  // The server's refusals, by its own (English) error text.
  serverErrors: {
    'no eligible participants':
      'Разыгрывать не среди кого: все отметившиеся на входе уже выиграли или пропущены, или на входе ещё никто не отметился.',
    'participant already won': 'Этот участник уже есть среди победителей.',
    'participant already excluded': 'Этот участник уже пропущен.',
    'validation error': 'Неверные данные розыгрыша. Обновите страницу и попробуйте ещё раз.',
    'no votes recorded for this car event':
      'За автомобили ещё никто не проголосовал — определять победителя не из чего.',
    'car event not found': 'Такого автошоу нет. Возможно, его удалили.',
  },
  live: {
    connecting: 'Подключение…',
    open: 'На связи',
    reconnecting: 'Переподключение…',
    closed: 'Нет связи',
  },
  screen: {
    fullscreen: 'Во весь экран',
    kicker: 'Розыгрыш призов',
    waiting: 'Скоро розыгрыш!',
    waitingHint: 'Следите за экраном',
    drawing: 'Выбираем победителя…',
    candidate: 'Приглашаем на сцену',
    winner: 'Победитель',
    winnerNumber: 'Победитель №{n}',
    ticket: 'Билет {code}',
    recent: 'Победители',
  },
  control: {
    title: 'Розыгрыш призов',
    back: 'К мероприятию',
    openScreen: 'Экран розыгрыша',
    eligible: 'Участвуют в розыгрыше',
    eligibleHint: 'Отметились на входе, ещё не выиграли и не пропущены.',
    eligibleNone:
      'Пока некого разыгрывать: участники попадают в розыгрыш, когда отмечаются на входе.',
    limitToggle: 'Только среди последних зарегистрированных',
    limitLabel: 'Сколько последних регистраций учитывать',
    draw: 'Разыграть приз',
    candidateTitle: 'Выпал участник',
    candidateHint:
      'Пригласите участника на сцену. Если он здесь — подтвердите победу, если нет — пропустите: он выбудет из розыгрыша.',
    ticket: 'Билет',
    noTicket: 'без билета',
    email: 'E-mail',
    phone: 'Телефон',
    confirm: 'Подтвердить победителя',
    skip: 'Пропустить',
    confirmed: '{name} — победитель!',
    skipped: '{name}: пропущен(а), выбывает из розыгрыша.',
    winners: 'Победители',
    noWinners: 'Победителей пока нет.',
    wonAt: 'Время',
    loadFailed: 'Не удалось загрузить розыгрыш: {error}',
  },
  car: {
    kicker: 'Автошоу',
    title: 'Розыгрыш автошоу',
    openScreen: 'Экран розыгрыша',
    results: 'Результаты',
    votingOpen: 'Голосование открыто',
    votingClosed: 'Голосование закрыто',
    totalVotes: 'Всего голосов',
    carsCount: 'Автомобилей',
    leaders: 'Лидеры голосования',
    noVotes: 'Голосов пока нет.',
    tie: 'Ничья: у {n} автомобилей поровну голосов — победитель будет выбран среди них случайно.',
    single: 'Лидирует один автомобиль — он и станет победителем.',
    draw: 'Определить победителя',
    redraw: 'Определить заново',
    confirmTitle: 'Определить победителя?',
    confirmText: 'Победитель будет сохранён и сразу показан на экране розыгрыша.',
    confirmRedraw:
      'Победитель уже определён. При единственном лидере будет снова объявлен он же; при ничьей может выпасть другой автомобиль, и он тоже будет сохранён.',
    confirmOk: 'Определить',
    winner: 'Победитель',
    noWinner: 'Победитель ещё не определён.',
    announced: 'Победитель: {name}',
    photoAlt: 'Фото автомобиля «{name}»',
    untitled: 'Автомобиль №{n}',
    waiting: 'Скоро объявим победителя!',
    waitingHint: 'Голосуйте за любимый автомобиль: отсканируйте QR-код на его наклейке',
    drawing: 'Определяем победителя…',
    winnerLabel: 'Победитель автошоу',
    loadFailed: 'Не удалось загрузить автошоу: {error}',
    votes: (n: number) => `${n} ${plural(n, 'голос', 'голоса', 'голосов')}`,
  },
}
